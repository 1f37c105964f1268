// The one cookie jar of an engine that runs several Chromium instances.
//
// Each instance keeps its own cookie store; the jar makes them one as far as pages and the host
// can tell. For every instance it keeps what it last saw in or wrote to that instance's store;
// when an instance's cookies may have changed (a response stored some, a page wrote one) it
// reads that store, and the difference (new, changed and removed cookies) goes to every other
// instance at once, before any later request of theirs is let go (the paused requests are
// handled on the same thread, TID_IO, after it). The host's operations (set, delete, clear,
// visit, the store file) act on every instance, after one round of this for each.
//
// With one instance the jar only passes the operations through (no reads, no cost).
//
// Threads: any thread but a connection thread (every operation waits for the instances'
// answers, bounded); the state is under one mutex.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/devtools/network/network_cookies.h"
#include "engine/devtools/session/connection.h"

namespace kova::engine {

class CookieJar {
 public:
  static CookieJar& Get();

  // An instance's connection is up, before any browser of it runs: a first instance brings its
  // own cookies; a later one is emptied and given the jar's.
  void AddInstance(const std::shared_ptr<DevToolsConnection>& connection);
  void RemoveInstance(const DevToolsConnection* connection);
  // More than one instance holds cookies.
  bool shared();

  // The instance behind connection may have stored or removed cookies: passes the changes on.
  void Changed(const std::shared_ptr<DevToolsConnection>& connection);
  // Every instance's changes passed on.
  void Refresh();
  // The cookies of the jar (after a Refresh); ok false when no instance answered.
  std::vector<CookieRecord> All(bool* ok);
  // Stores cookies in every instance (expires_override: see CookieParamJson; 1 deletes).
  bool Set(const std::vector<CookieRecord>& cookies, std::optional<double> expires_override);
  // Removes every cookie of every instance.
  bool Clear();

 private:
  using Known = std::map<std::string, CookieRecord>;  // name, domain and path -> cookie
  struct Replica {
    const DevToolsConnection* key = nullptr;
    std::weak_ptr<DevToolsConnection> connection;
    Known known;  // what the instance's store held when last read or written
  };
  static std::string KeyOf(const CookieRecord& cookie);
  static bool ReadList(DevToolsConnection& connection, std::vector<CookieRecord>* out);
  static bool Read(DevToolsConnection& connection, Known* out);
  static bool Write(DevToolsConnection& connection, const std::vector<CookieRecord>& upserts,
                    const std::vector<CookieRecord>& deletions);
  void PruneLocked();
  void SyncLocked(size_t source);

  std::mutex mutex_;
  std::vector<Replica> replicas_;  // guarded by mutex_; the first instance's first
};

}  // namespace kova::engine
