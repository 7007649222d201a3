// PrefixSource: an etcd prefix as one layer of a Layers stack, live through LivePrefix.
// SPDX-License-Identifier: MIT
#include <varnelle/etcd.hpp>

namespace varnelle::etcd {

namespace {

// Stops the prefix's watcher when the live stack lets go of it.
class PrefixWatch final : public LayerWatch {
 public:
  explicit PrefixWatch(std::unique_ptr<LivePrefix> live) : live_(std::move(live)) {}
  // stop() joins the watcher's thread, so no event callback runs once this destructor has
  // returned.
  ~PrefixWatch() override { live_->stop(); }
  PrefixWatch(const PrefixWatch&) = delete;
  PrefixWatch& operator=(const PrefixWatch&) = delete;

 private:
  std::unique_ptr<LivePrefix> live_;
};

}  // namespace

PrefixSource::PrefixSource(Client client, Layout layout, WatchOptions options)
    : client_(std::move(client)),
      layout_(std::move(layout)),
      options_(std::move(options)),
      settings_(emptyCP()) {
  layout_.skip_foreign = true;
}

Text PrefixSource::name() const {
  return "etcd:" + layout_.prefix;
}

// Works from its arguments alone, because the subscription made in watch() calls it on the
// watcher's thread without holding on to the PrefixSource.
Layer PrefixSource::layer_of(const Snapshot& snapshot, std::string_view name, const ConfigParser& settings) {
  return Layer::from_values(LayerKind::external, name, snapshot.values(), settings, "etcd");
}

std::int64_t PrefixSource::revision() const noexcept {
  return revision_->load();
}

CPErrorInfo PrefixSource::error_info(std::string_view source, const Error& error) {
  if (error.parse) return *error.parse;
  return remote_error(Text(source) + ": " + error.message);
}

CPResult<Layer> PrefixSource::snapshot(const ConfigParser& settings) {
  Layout layout = layout_;
  layout.optionxform = settings.optionxform;
  EtcdResult<Snapshot> read = Snapshot::read(client_, layout);
  if (!read) return Failure{error_info(name(), read.error())};
  Layer layer = layer_of(*read, name(), settings);
  revision_->store(read->revision());
  std::lock_guard lock(mutex_);
  last_ = std::move(*read);
  settings_ = settings;
  return layer;
}

std::vector<Text> PrefixSource::warnings() const {
  std::lock_guard lock(mutex_);
  return last_ ? last_->warnings() : std::vector<Text>();
}

std::unique_ptr<LayerWatch> PrefixSource::watch(LayerSourceEvents events) {
  std::optional<Snapshot> from;
  ConfigParser settings = emptyCP();
  {
    std::lock_guard lock(mutex_);
    from = last_;
    settings = settings_;
  }
  Layout layout = layout_;
  layout.optionxform = settings.optionxform;
  if (!from) {
    // Watched before any snapshot: start from what is there now.
    EtcdResult<Snapshot> read = Snapshot::read(client_, layout);
    if (!read) {
      if (events.failed) events.failed(error_info(name(), read.error()));
      return nullptr;
    }
    from = std::move(*read);
  }
  WatchOptions options = options_;
  options.on_error = [own = options_.on_error, failed = events.failed, source = name()](const Error& e) {
    if (own) own(e);
    if (failed) failed(error_info(source, e));
  };
  std::unique_ptr<LivePrefix> live =
      LivePrefix::resume(client_, layout, std::move(*from), std::move(options));
  live->subscribe(
      [changed = events.changed, source = name(), settings, revision = revision_](
          const LivePrefix::Snapshot&, const LivePrefix::Snapshot& current, const std::vector<CPChange>&) {
        revision->store(current->revision());
        if (changed) changed(layer_of(*current, source, settings));
      });
  live->watch();
  return std::make_unique<PrefixWatch>(std::move(live));
}

}  // namespace varnelle::etcd
