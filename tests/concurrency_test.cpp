// Sixteen threads read one shared parser, derive new parsers from it and from each other's
// parsers passed through a locked exchange, and check every result against answers worked
// out on one thread beforehand. Run under ThreadSanitizer in CI.
// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <varnelle/monadic.hpp>
#include <varnelle/varnelle.hpp>

namespace {

using namespace varnelle;

constexpr int thread_count = 16;
constexpr int iteration_count = 8000;
constexpr int section_count = 6;
constexpr int option_count = 12;
constexpr int depth_limit = 8;

Text section_name(int s) {
  return "sec" + std::to_string(s);
}
Text option_name(int o) {
  return "Opt" + std::to_string(o);
}  // stored lower-cased

// Sections of options whose values reference each other in chains, plus "DEFAULT"
// fallbacks, so that interpolation walks several lookups per read.
ConfigParser build_shared() {
  ConfigParser cp = emptyCP();
  cp = *set(cp, "DEFAULT", "root", "/srv");
  cp = *set(cp, "DEFAULT", "opt0", "default zero");
  for (int s = 0; s < section_count; ++s) {
    cp = *add_section(cp, section_name(s));
    for (int o = 1; o < option_count; ++o) {
      Text value = o % 3 == 0 ? "%(" + option_name(o - 1) + ")s/" + std::to_string(s)
                              : "v" + std::to_string(s * 100 + o);
      if (o % 5 == 0) value = "%(root)s/%(opt" + std::to_string(o - 2) + ")s\nline two";
      if (o == option_count - 1) value = "%(opt" + std::to_string(o) + ")s";  // a cycle
      cp = *set(cp, section_name(s), option_name(o), value);
    }
  }
  return cp;
}

// A parser of its own, merged with the shared one in both orders.
ConfigParser build_other(int k) {
  ConfigParser cp = emptyCP();
  cp = *add_section(cp, section_name(k % section_count));
  cp = *set(cp, section_name(k % section_count), "OPT1", "other " + std::to_string(k));
  cp = *add_section(cp, "extra" + std::to_string(k));
  cp = *set(cp, "extra" + std::to_string(k), "x", "y");
  cp = *set(cp, "DEFAULT", "root", "/other");
  return cp;
}

using Derivation = std::function<CPResult<ConfigParser>(const ConfigParser&)>;

std::vector<Derivation> derivations() {
  std::vector<Derivation> d;
  for (int k = 0; k < 4; ++k) {
    const Text s = section_name(k), o = option_name(k + 1), v = "changed " + std::to_string(k);
    d.push_back([=](const ConfigParser& cp) { return set(cp, s, o, v); });
    d.push_back([=](const ConfigParser& cp) { return remove_option(cp, s, o); });
    const ConfigParser other = build_other(k);
    d.push_back([other](const ConfigParser& cp) -> CPResult<ConfigParser> { return merge(cp, other); });
    d.push_back([other](const ConfigParser& cp) -> CPResult<ConfigParser> { return merge(other, cp); });
    const Text text = "[" + s + "]\n" + o + " = loaded " + std::to_string(k) + "\n  more\n[new" +
                      std::to_string(k) + "]\nk: v\n";
    d.push_back([text](const ConfigParser& cp) { return readstring(cp, text); });
    d.push_back(
        [=](const ConfigParser& cp) { return cp | monadic::remove_section(s) | monadic::add_section(s); });
  }
  d.push_back([](const ConfigParser& cp) { return remove_option(cp, "nosuch", "x"); });  // an error
  d.push_back([](const ConfigParser& cp) { return readstring(cp, ": bad line\n"); });    // an error
  return d;
}

// What a derivation gives, reduced to something comparable: the rendering, or the error.
Text outcome(const CPResult<ConfigParser>& r) {
  return r ? to_string(*r) : "error: " + to_string(r.error());
}

struct Query {
  Text section, option;
  CPResult<Text> plain, interpolated;
};

struct Listing {
  Text section;
  CPResult<std::vector<Text>> names;
  CPResult<std::vector<std::pair<Text, Text>>> pairs;
};

// Every answer, worked out on one thread before the others start.
struct Expected {
  ConfigParser shared = build_shared();
  Text rendered = to_string(shared);
  std::vector<Text> section_list = sections(shared);
  std::vector<Query> queries;
  std::vector<Listing> listings;
  std::vector<Derivation> steps = derivations();
  std::vector<Text> derived;        // outcome of each step applied to shared
  std::vector<ConfigParser> chain;  // chain[k + 1] = steps[k % n](chain[k]) where that succeeds
  std::vector<Text> chain_rendered;

  Expected() {
    for (int s = -1; s <= section_count; ++s) {
      const Text sec = s < 0 ? Text("DEFAULT") : s == section_count ? Text("nosuch") : section_name(s);
      for (int o = 0; o <= option_count; ++o) {
        queries.push_back({sec, option_name(o), get(shared, sec, option_name(o)),
                           interpolatingAccess(depth_limit, shared, sec, option_name(o))});
      }
      listings.push_back({sec, options(shared, sec), items(shared, sec)});
    }
    for (const Derivation& step : steps) derived.push_back(outcome(step(shared)));
    chain.push_back(shared);
    for (std::size_t k = 0; k < 3 * steps.size(); ++k) {
      const CPResult<ConfigParser> next = steps[k % steps.size()](chain.back());
      chain.push_back(next ? *next : chain.back());
    }
    for (const ConfigParser& p : chain) chain_rendered.push_back(to_string(p));
  }
};

// A few parsers in flight between threads, each tagged with its place in the chain.
class Exchange {
 public:
  void put(std::size_t k, ConfigParser cp, std::mt19937& rng) {
    std::optional<ConfigParser> evicted;  // destroyed outside the lock
    {
      std::lock_guard lock(mutex_);
      if (slots_.size() < 24) {
        slots_.emplace_back(k, std::move(cp));
        return;
      }
      auto& slot = slots_[rng() % slots_.size()];
      evicted = std::move(slot.second);
      slot = {k, std::move(cp)};
    }
  }
  std::optional<std::pair<std::size_t, ConfigParser>> take(std::mt19937& rng) {
    std::lock_guard lock(mutex_);
    if (slots_.empty()) return std::nullopt;
    return slots_[rng() % slots_.size()];  // a copy: the slot's parser stays shared
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::size_t, ConfigParser>> slots_;
};

class Mismatches {
 public:
  void report(std::string what) {
    if (count_.fetch_add(1) == 0) {
      std::lock_guard lock(mutex_);
      first_ = std::move(what);
    }
  }
  int count() const { return count_.load(); }
  std::string first() {
    std::lock_guard lock(mutex_);
    return first_;
  }

 private:
  std::atomic<int> count_{0};
  std::mutex mutex_;
  std::string first_;
};

void worker(const Expected& e, const ConfigParser& shared, Exchange& exchange, Mismatches& bad,
            unsigned seed) {
  std::mt19937 rng(seed);
  const auto expect = [&](bool ok, const std::string& what) {
    if (!ok) bad.report(what);
  };
  for (int i = 0; i < iteration_count; ++i) {
    switch (rng() % 8) {
      case 0: {
        const Query& q = e.queries[rng() % e.queries.size()];
        expect(get(shared, q.section, q.option) == q.plain, "get " + q.section + "/" + q.option);
        expect(has_option(shared, q.section, q.option) ==
                   (q.plain && shared.content.contains(q.section) &&
                    shared.content.find(q.section)->contains(lowercase(q.option))),
               "has_option " + q.section + "/" + q.option);
        break;
      }
      case 1: {
        const Query& q = e.queries[rng() % e.queries.size()];
        expect(interpolatingAccess(depth_limit, shared, q.section, q.option) == q.interpolated,
               "interpolatingAccess " + q.section + "/" + q.option);
        break;
      }
      case 2: {
        const Listing& l = e.listings[rng() % e.listings.size()];
        expect(options(shared, l.section) == l.names, "options " + l.section);
        expect(items(shared, l.section) == l.pairs, "items " + l.section);
        expect(sections(shared) == e.section_list, "sections");
        break;
      }
      case 3:
        expect(to_string(shared) == e.rendered, "to_string of the shared parser");
        break;
      case 4:
      case 5: {
        const std::size_t k = rng() % e.steps.size();
        const CPResult<ConfigParser> derived = e.steps[k](shared);
        expect(outcome(derived) == e.derived[k], "derivation " + std::to_string(k));
        if (derived) exchange.put(0, shared, rng);
        break;
      }
      default: {
        // Continue the chain from a parser another thread left, while others may hold it.
        auto taken = exchange.take(rng);
        std::size_t k = 0;
        ConfigParser p = shared;
        if (taken) std::tie(k, p) = std::move(*taken);
        expect(to_string(p) == e.chain_rendered[k], "chain parser " + std::to_string(k) + " unchanged");
        if (k + 1 < e.chain.size()) {
          const CPResult<ConfigParser> next = e.steps[k % e.steps.size()](p);
          const ConfigParser q = next ? *next : p;
          expect(to_string(q) == e.chain_rendered[k + 1], "chain step " + std::to_string(k));
          exchange.put(k + 1, q, rng);
        } else {
          exchange.put(0, shared, rng);
        }
        break;
      }
    }
  }
}

TEST(Concurrency, SharedParserReadAndDerivedFromManyThreads) {
  const Expected expected;
  // The threads share a copy: it shares every node with the parser the answers came from.
  const ConfigParser shared = expected.shared;
  Exchange exchange;
  Mismatches bad;
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back(worker, std::cref(expected), std::cref(shared), std::ref(exchange), std::ref(bad),
                         static_cast<unsigned>(1000 + t));
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.count(), 0) << "first mismatch: " << bad.first();
  EXPECT_EQ(to_string(shared), expected.rendered);
  EXPECT_EQ(to_string(expected.shared), expected.rendered);
}

// Parsers are created, copied and destroyed on different threads from the ones that made
// them: the last owner of shared nodes frees them, whichever thread that is.
TEST(Concurrency, ParsersHandedBetweenThreadsOutliveTheirMakers) {
  const ConfigParser base = build_shared();
  const Text base_text = to_string(base);
  std::vector<ConfigParser> made(thread_count, base);
  std::vector<Text> made_text(thread_count);
  {
    std::vector<std::thread> makers;
    for (int t = 0; t < thread_count; ++t) {
      makers.emplace_back([&, t] {
        ConfigParser p = base;
        for (int i = 0; i < 200; ++i)
          p = *set(p, section_name(i % section_count), "t" + std::to_string(t), std::to_string(i));
        made[t] = p;
        made_text[t] = to_string(p);
      });
    }
    for (auto& m : makers) m.join();
  }
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < thread_count; ++t) {
    readers.emplace_back([&, t] {
      // Each reader takes its neighbour's parser by value and drops the shared vector's
      // copy's siblings as it goes.
      const ConfigParser p = made[(t + 1) % thread_count];
      for (int i = 0; i < 50; ++i) {
        if (to_string(p) != made_text[(t + 1) % thread_count]) ++wrong;
        if (to_string(merge(base, p)) != made_text[(t + 1) % thread_count]) ++wrong;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(to_string(base), base_text);
}

}  // namespace
