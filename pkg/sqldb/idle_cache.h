// The process-wide store of idle database connections behind the handles of
// this folder; not part of the sqldb interface.
//
// A handle that closes gives its healthy connections back here, keyed by the
// full connection target, and the next handle on the same target takes one
// instead of logging in (PostgreSQL) or opening the file and reading its
// schema again (SQLite). The store owns what it holds; a connection taken out
// belongs to the taker. Everything still idle is closed when the process
// exits (an atexit hook); a connection given back after that is closed at
// once. All members are safe to call from several threads.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarnix::sqldb::internal {

// `Conn` is a move-only owner that closes its connection when destroyed
// (a std::unique_ptr with a deleter).
template <class Conn>
class IdleCache {
 public:
  // Idle connections kept per target and in all; beyond that the
  // connection given back (per target) or the oldest one (in all) is closed.
  static constexpr size_t kMaxPerTarget = 2;
  static constexpr size_t kMaxTotal = 8;

  // The process's one store of this kind of connection. It is never
  // destroyed, so a handle that outlives static destruction still finds it.
  static IdleCache& Get() {
    static IdleCache* cache = [] {
      auto* c = new IdleCache;
      std::atexit([] { Get().Shutdown(); });
      return c;
    }();
    return *cache;
  }

  // The idle connection of `target` given back last for which `usable`
  // holds, or an empty one. Connections of the target that fail `usable`
  // are closed on the way.
  template <class Usable>
  Conn Take(const std::string& target, Usable usable) {
    std::vector<Conn> stale;  // closed after the lock is released
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = idle_.size(); i-- > 0;) {
      if (idle_[i].first != target) continue;
      Conn c = std::move(idle_[i].second);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      if (usable(c.get())) return c;
      stale.push_back(std::move(c));
    }
    return Conn();
  }

  // Keeps `c` for `target`; closes it instead when the target already has
  // its share or the process is exiting.
  void Put(const std::string& target, Conn c) {
    if (!c) return;
    Conn evicted;  // closed after the lock is released
    std::lock_guard<std::mutex> lock(mu_);
    if (shutDown_) return;  // `c` closes as it leaves
    size_t same = 0;
    for (const auto& entry : idle_) same += entry.first == target ? 1 : 0;
    if (same >= kMaxPerTarget) return;
    if (idle_.size() >= kMaxTotal) {
      evicted = std::move(idle_.front().second);
      idle_.erase(idle_.begin());
    }
    idle_.emplace_back(target, std::move(c));
  }

  // Closes the idle connections of every target for which `match` holds.
  template <class Match>
  void CloseIf(Match match) {
    std::vector<Conn> closing;
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (match(it->first)) {
        closing.push_back(std::move(it->second));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
  }

  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return idle_.size();
  }

 private:
  IdleCache() = default;

  void Shutdown() {
    std::vector<std::pair<std::string, Conn>> closing;
    std::lock_guard<std::mutex> lock(mu_);
    shutDown_ = true;
    closing.swap(idle_);
  }

  std::mutex mu_;
  std::vector<std::pair<std::string, Conn>> idle_;  // oldest first
  bool shutDown_ = false;
};

// Closes every idle SQLite connection (the PostgreSQL side calls it from
// the public CloseIdleConnections).
void CloseIdleSqliteConnections();

}  // namespace tarnix::sqldb::internal
