#include "engine/devtools/network/cookie_jar.h"

#include <algorithm>

#include "engine/devtools/json/json_read.h"
#include "engine/devtools/json/json_writer.h"
#include "engine/devtools/session/target_session.h"

namespace kova::engine {
namespace {

bool SameCookie(const CookieRecord& a, const CookieRecord& b) {
  return a.name == b.name && a.value == b.value && a.domain == b.domain && a.path == b.path &&
         a.secure == b.secure && a.httponly == b.httponly && a.session == b.session &&
         a.expires == b.expires && a.same_site == b.same_site;
}

}  // namespace

CookieJar& CookieJar::Get() {
  static CookieJar* jar = new CookieJar();  // never destroyed: used until the threads end
  return *jar;
}

std::string CookieJar::KeyOf(const CookieRecord& cookie) {
  return cookie.name + '\x01' + cookie.domain + '\x01' + cookie.path;
}

bool CookieJar::ReadList(DevToolsConnection& connection, std::vector<CookieRecord>* out) {
  CommandResult result = connection.SendSync("Storage.getCookies", "", {}, kCommandTimeoutMs);
  const rapidjson::Value* list = JsonArr(result.Result(), "cookies");
  if (!result.ok || !list) return false;
  out->clear();
  for (const auto& item : list->GetArray()) {
    if (auto cookie = CookieFromDevTools(item)) out->push_back(std::move(*cookie));
  }
  return true;
}

bool CookieJar::Read(DevToolsConnection& connection, Known* out) {
  std::vector<CookieRecord> list;
  if (!ReadList(connection, &list)) return false;
  out->clear();
  for (CookieRecord& cookie : list) (*out)[KeyOf(cookie)] = std::move(cookie);
  return true;
}

bool CookieJar::Write(DevToolsConnection& connection, const std::vector<CookieRecord>& upserts,
                      const std::vector<CookieRecord>& deletions) {
  if (upserts.empty() && deletions.empty()) return true;
  std::string list = "[";
  for (const CookieRecord& cookie : upserts) {
    if (list.size() > 1) list += ',';
    list += CookieParamJson(cookie, {});
  }
  // A cookie goes when it is set again as already expired (there is no store-wide delete).
  for (const CookieRecord& cookie : deletions) {
    if (list.size() > 1) list += ',';
    list += CookieParamJson(cookie, {}, 1.0);
  }
  list += "]";
  return connection.SendSync("Storage.setCookies", JsonObject().Raw("cookies", list).Done(), {},
                             kCommandTimeoutMs).ok;
}

void CookieJar::PruneLocked() {
  replicas_.erase(std::remove_if(replicas_.begin(), replicas_.end(),
                                 [](const Replica& r) {
                                   auto connection = r.connection.lock();
                                   return !connection || !connection->IsOpen();
                                 }),
                  replicas_.end());
}

void CookieJar::AddInstance(const std::shared_ptr<DevToolsConnection>& connection) {
  if (!connection) return;
  std::lock_guard lock(mutex_);
  PruneLocked();
  replicas_.erase(std::remove_if(replicas_.begin(), replicas_.end(),
                                 [&](const Replica& r) { return r.key == connection.get(); }),
                  replicas_.end());
  Replica replica;
  replica.key = connection.get();
  replica.connection = connection;
  if (replicas_.empty()) {
    // The first instance's store (its profile's) is the jar.
    Read(*connection, &replica.known);
  } else {
    // Its profile may hold cookies of an earlier run that the jar no longer has.
    for (size_t i = 0; i < replicas_.size(); ++i) SyncLocked(i);
    connection->SendSync("Storage.clearCookies", "", {}, kCommandTimeoutMs);
    std::vector<CookieRecord> all;
    for (const auto& [key, cookie] : replicas_.front().known) all.push_back(cookie);
    if (Write(*connection, all, {})) replica.known = replicas_.front().known;
  }
  replicas_.push_back(std::move(replica));
}

void CookieJar::RemoveInstance(const DevToolsConnection* connection) {
  std::lock_guard lock(mutex_);
  replicas_.erase(std::remove_if(replicas_.begin(), replicas_.end(),
                                 [&](const Replica& r) { return r.key == connection; }),
                  replicas_.end());
}

bool CookieJar::shared() {
  std::lock_guard lock(mutex_);
  return replicas_.size() > 1;
}

void CookieJar::SyncLocked(size_t source) {
  auto connection = replicas_[source].connection.lock();
  Known now;
  if (!connection || !Read(*connection, &now)) return;
  Known& before = replicas_[source].known;
  std::vector<CookieRecord> upserts, deletions;
  for (const auto& [key, cookie] : now) {
    auto it = before.find(key);
    if (it == before.end() || !SameCookie(it->second, cookie)) upserts.push_back(cookie);
  }
  for (const auto& [key, cookie] : before) {
    if (!now.count(key)) deletions.push_back(cookie);
  }
  before = std::move(now);
  if (upserts.empty() && deletions.empty()) return;
  for (size_t i = 0; i < replicas_.size(); ++i) {
    if (i == source) continue;
    auto other = replicas_[i].connection.lock();
    if (!other || !Write(*other, upserts, deletions)) continue;
    for (const CookieRecord& cookie : upserts) replicas_[i].known[KeyOf(cookie)] = cookie;
    for (const CookieRecord& cookie : deletions) replicas_[i].known.erase(KeyOf(cookie));
  }
}

void CookieJar::Changed(const std::shared_ptr<DevToolsConnection>& connection) {
  std::lock_guard lock(mutex_);
  if (replicas_.size() < 2) return;
  for (size_t i = 0; i < replicas_.size(); ++i) {
    if (replicas_[i].key == connection.get()) {
      SyncLocked(i);
      return;
    }
  }
}

void CookieJar::Refresh() {
  std::lock_guard lock(mutex_);
  if (replicas_.size() < 2) return;
  for (size_t i = 0; i < replicas_.size(); ++i) SyncLocked(i);
}

std::vector<CookieRecord> CookieJar::All(bool* ok) {
  std::lock_guard lock(mutex_);
  *ok = false;
  std::vector<CookieRecord> cookies;
  PruneLocked();
  if (replicas_.empty()) return cookies;
  if (replicas_.size() > 1) {
    for (size_t i = 0; i < replicas_.size(); ++i) SyncLocked(i);
  }
  // Read afresh, in the engine's order (its store's), not the key order of the map.
  auto connection = replicas_.front().connection.lock();
  if (!connection || !ReadList(*connection, &cookies)) return cookies;
  *ok = true;
  return cookies;
}

bool CookieJar::Set(const std::vector<CookieRecord>& cookies, std::optional<double> expires_override) {
  std::lock_guard lock(mutex_);
  PruneLocked();
  if (replicas_.empty()) return false;
  if (cookies.empty()) return true;
  if (replicas_.size() > 1) {
    for (size_t i = 0; i < replicas_.size(); ++i) SyncLocked(i);
  }
  bool ok = true;
  for (Replica& replica : replicas_) {
    auto connection = replica.connection.lock();
    if (!connection) continue;
    std::string list = "[";
    for (const CookieRecord& cookie : cookies) {
      if (list.size() > 1) list += ',';
      list += CookieParamJson(cookie, {}, expires_override);
    }
    list += "]";
    const bool written = connection->SendSync("Storage.setCookies", JsonObject().Raw("cookies", list).Done(),
                                              {}, kCommandTimeoutMs).ok;
    ok = ok && written;
    // What the store holds now is read back at the next round (a Set may be refused).
    if (written && replicas_.size() > 1) Read(*connection, &replica.known);
  }
  return ok;
}

bool CookieJar::Clear() {
  std::lock_guard lock(mutex_);
  PruneLocked();
  if (replicas_.empty()) return false;
  bool ok = true;
  for (Replica& replica : replicas_) {
    auto connection = replica.connection.lock();
    if (!connection) continue;
    ok = connection->SendSync("Storage.clearCookies", "", {}, kCommandTimeoutMs).ok && ok;
    replica.known.clear();
  }
  return ok;
}

}  // namespace kova::engine
