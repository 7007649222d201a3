// Fleet configuration kept in etcd: read a prefix at one revision, then follow it live,
// printing each change with where the new value comes from.
// SPDX-License-Identifier: MIT
// build-only: needs a running etcd (etcd --data-dir /tmp/etcd-demo, then
//   varnelle push --etcd=http://127.0.0.1:2379 --prefix=/fleet/web app.ini)
#include <chrono>
#include <cstdio>
#include <thread>

#include <varnelle/etcd.hpp>

int main(int argc, char** argv) {
  using namespace varnelle;
  //! [connect]
  etcd::ClientOptions options;
  options.endpoints = {argc > 1 ? argv[1] : "http://127.0.0.1:2379"};
  // For TLS members: options.ca_file, cert_file, key_file; for users: user, password.
  etcd::EtcdResult<etcd::Client> client = etcd::Client::connect(options);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message.c_str());
    return 2;
  }
  const etcd::Layout layout{"/fleet/web", "app.ini", {}};  // keys /fleet/web/SECTION/OPTION
  //! [connect]

  //! [watch]
  auto live = etcd::LivePrefix::open(*client, layout,
                                     {.settle = std::chrono::milliseconds(50),
                                      .max_retry_interval = std::chrono::seconds(2),
                                      .on_error = [](const etcd::Error& e) {
                                        // The last good snapshot stays meanwhile.
                                        std::fprintf(stderr, "etcd: %s\n", e.message.c_str());
                                      }});
  if (!live) {
    std::fprintf(stderr, "%s\n", live.error().message.c_str());
    return 1;
  }
  std::printf("revision %lld, port %s\n", static_cast<long long>((*live)->current()->revision()),
              get((*live)->current()->parser(), "server", "port").value_or("(none)").c_str());
  (*live)->subscribe([](const etcd::LivePrefix::Snapshot&, const etcd::LivePrefix::Snapshot& now,
                        const std::vector<CPChange>& changes) {
    for (const CPChange& c : changes) {
      if (c.option.empty()) continue;  // a section's own change; its options follow
      const auto origin = now->origin(c.section, c.option);
      std::printf("[%s] %s = %s  (%s)\n", c.section.c_str(), c.option.c_str(),
                  c.new_value ? c.new_value->c_str() : "(removed)", origin ? origin->text().c_str() : "-");
      std::fflush(stdout);
    }
  });
  (*live)->watch();
  //! [watch]
  std::this_thread::sleep_for(std::chrono::minutes(10));
}
