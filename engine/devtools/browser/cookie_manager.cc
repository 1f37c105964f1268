// The global cookie manager over the browser-wide Storage cookie commands, and the layer's own
// persistent store file (SetStoragePath).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/clock.h"
#include "engine/cef_cookie.h"
#include "engine/cef_url.h"
#include "engine/devtools/browser/browser_impl.h"
#include "engine/devtools/browser/cookie_manager.h"
#include "engine/devtools/browser/engine.h"
#include "engine/devtools/json/json_read.h"
#include "engine/devtools/json/json_writer.h"
#include "engine/devtools/network/cookie_jar.h"
#include "engine/devtools/network/network_cookies.h"

namespace kova::engine {
namespace {

// The leading slash lets the name be appended directly to the directory.
constexpr char kStoreFile[] = "/cookies.json";
// 16 MiB, or 16777216 bytes; a larger store file is refused, not cut short.
constexpr size_t kMaxStoreBytes = 16u << 20;
constexpr int64_t kStoreFlushMs = 2000;

// Dividing by 1e7 turns 100 ns ticks into seconds, the unit expires is compared in: 25000000 ticks
// give 2.5.
double NowSeconds() { return static_cast<double>(kova::GetWallClockTime()) / 1e7; }

// The store file's state; flushes (IO thread, timer, shutdown on the UI thread) take the lock
// for the whole write.
struct StoreState {
  std::mutex mutex;
  std::string directory;         // guarded by mutex; empty: no store
  bool persist_session = false;  // guarded by mutex
  uint64_t generation = 0;       // guarded by mutex; a new path ends the old timer
};
// Never freed, so a flush on another thread can still take the mutex during static teardown.
StoreState& Store() {
  static StoreState* state = new StoreState();
  return *state;
}

// The jar of every instance (cookie_jar.h).
std::vector<CookieRecord> AllCookies(bool* ok) { return CookieJar::Get().All(ok); }

// Without expires each record keeps its own expiry; a value replaces it for all of them, which is
// how deletion works below.
bool SetCookies(const std::vector<CookieRecord>& cookies, std::optional<double> expires) {
  return CookieJar::Get().Set(cookies, expires);
}

// A cookie goes when it is set again as already expired (the engine has no browser-wide delete).
bool DeleteCookieRecords(const std::vector<CookieRecord>& cookies) { return SetCookies(cookies, 1.0); }

// Creates only the last path component, so the parent must exist. lstat makes a symlink fail the
// directory test. Access for others is taken away rather than refused: mode 0755 & 077 leaves 055,
// so chmod sets 0700.
bool PrivateDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  return (st.st_mode & 077) == 0 || chmod(path.c_str(), 0700) == 0;
}

// Gives three outcomes that SetStoragePath tells apart: nullopt when the file is refused or cannot
// be read, an empty string when there is none yet, and otherwise its text.
std::optional<std::string> ReadPrivateFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::optional<std::string>(std::string()) : std::nullopt;
  struct stat st;
  std::string text;
  // Checked on the open descriptor, so the answers concern the very file that is read below.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            static_cast<uint64_t>(st.st_size) <= kMaxStoreBytes;
  char buffer[65536];
  while (ok) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Checked again while reading, because the file may have grown since fstat.
    if (text.size() > kMaxStoreBytes) ok = false;
  }
  close(fd);
  if (!ok) return std::nullopt;
  return text;
}

// Writes a temporary file beside the target and renames it over the old one, so a reader finds
// either the old store or the whole new one. On failure the old store stays as it was.
bool WritePrivateFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  // A leftover from an interrupted run would make O_EXCL fail.
  unlink(temporary.c_str());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the data, so the loop goes on from done.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Synced before the rename, so the store's name never points to data that has not been flushed.
  const bool ok = done == text.size() && fsync(fd) == 0;
  close(fd);
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Callers must not hold the store mutex: it is taken here and is not recursive. Having no store
// counts as success.
bool FlushNow() {
  StoreState& store = Store();
  std::lock_guard lock(store.mutex);
  if (store.directory.empty()) return true;
  bool ok = false;
  std::vector<CookieRecord> all = AllCookies(&ok);
  // If the jar cannot be read, the existing file is kept instead of being overwritten with an
  // incomplete list.
  if (!ok) return false;
  std::vector<CookieRecord> kept;
  for (CookieRecord& cookie : all) {
    if (!cookie.session || store.persist_session) kept.push_back(std::move(cookie));
  }
  return WritePrivateFile(store.directory + kStoreFile, SerializeCookies(kept));
}

// Each run posts the next, forming a chain tied to one generation. If SetStoragePath raises the
// generation from 1 to 2, the task holding 1 stops at its next run and only the new chain goes on.
void ScheduleFlush(uint64_t generation) {
  Engine::Get().Post(TID_IO, [generation] {
    {
      // The inner block releases the mutex before FlushNow takes it again.
      std::lock_guard lock(Store().mutex);
      if (Store().generation != generation || Store().directory.empty()) return;
    }
    FlushNow();
    ScheduleFlush(generation);
  }, kStoreFlushMs);
}

// Removals are collected and sent as one batch after the last call, so index and total stay steady
// during the visit. With no cookies the visitor is never called.
void Visit(std::vector<CookieRecord> cookies, CefRefPtr<CefCookieVisitor> visitor) {
  std::vector<CookieRecord> doomed;
  const int total = static_cast<int>(cookies.size());
  for (int i = 0; i < total; ++i) {
    bool remove = false;
    const bool go_on = visitor->Visit(cookies[static_cast<size_t>(i)].ToCef(), i, total, remove);
    // Tested before go_on, so a visitor can remove a cookie and stop at it in the same call.
    if (remove) doomed.push_back(cookies[static_cast<size_t>(i)]);
    if (!go_on) break;
  }
  if (!doomed.empty()) DeleteCookieRecords(doomed);
}

// The methods check their arguments on the calling thread and do the work on TID_IO. A true result
// means only that the task was queued; the outcome comes through the callback or visitor.
class CookieManagerImpl : public CefCookieManager {
 public:
  bool VisitAllCookies(CefRefPtr<CefCookieVisitor> visitor) override {
    if (!visitor) return false;
    return Engine::Get().Post(TID_IO, [visitor]() mutable {
      bool ok = false;
      std::vector<CookieRecord> cookies = AllCookies(&ok);
      std::stable_sort(cookies.begin(), cookies.end(), [](const CookieRecord& a, const CookieRecord& b) {
        auto bare = [](const std::string& d) { return d.empty() || d[0] != '.' ? d : d.substr(1); };
        return bare(a.domain) < bare(b.domain);
      });
      SortWithinDomains(&cookies);
      Visit(std::move(cookies), visitor);
      visitor = nullptr;  // released here, on TID_IO
    });
  }

  bool VisitUrlCookies(const CefString& url, bool includeHttpOnly,
                       CefRefPtr<CefCookieVisitor> visitor) override {
    CefURLParts parts;
    if (!visitor || !CefParseURL(url, parts)) return false;
    // Parsed before posting, so a bad URL is reported to the caller at once and the task carries
    // its own copy of the canonical form.
    const std::string target = parts.canonical.ToString();
    return Engine::Get().Post(TID_IO, [visitor, target, includeHttpOnly]() mutable {
      bool ok = false;
      std::vector<CookieRecord> matching;
      for (CookieRecord& cookie : AllCookies(&ok)) {
        if (CookieMatchesUrl(cookie, target, includeHttpOnly)) matching.push_back(std::move(cookie));
      }
      SortForUrl(&matching);
      Visit(std::move(matching), visitor);
      visitor = nullptr;
    });
  }

  bool SetCookie(const CefString& url, const CefCookie& cookie,
                 CefRefPtr<CefSetCookieCallback> callback) override {
    CefURLParts parts;
    if (!CefParseURL(url, parts) || parts.host.empty()) return false;
    CookieRecord record = CookieRecord::FromCef(cookie);
    if (record.domain.empty()) {
      record.domain = parts.host.ToString();  // host-only
    } else if (record.domain.front() != '.') {
      record.domain.insert(0, 1, '.');  // a named domain covers its sub-domains
    }
    if (record.path.empty()) record.path.assign(1, '/');
    // Time 1 is long past, the same value deletion uses, so a dated cookie with an expiry of zero
    // or less removes a stored one.
    if (!record.session && record.expires <= 0) record.expires = 1;
    return Engine::Get().Post(TID_IO, [record, callback]() mutable {
      const bool ok = SetCookies({record}, std::nullopt);
      if (callback) callback->OnComplete(ok);
      callback = nullptr;
      // Runs after the callback, so OnComplete does not yet mean that the store file holds the
      // change.
      MarkChanged();
    });
  }

  // An empty url or name matches everything: a name alone deletes that cookie on all sites, a url
  // alone deletes all cookies that match it.
  bool DeleteCookies(const CefString& url, const CefString& cookie_name,
                     CefRefPtr<CefDeleteCookiesCallback> callback) override {
    std::string target;
    if (!url.empty()) {
      CefURLParts parts;
      if (!CefParseURL(url, parts)) return false;
      target = parts.canonical.ToString();
    }
    const std::string name = cookie_name.ToString();
    return Engine::Get().Post(TID_IO, [target, name, callback]() mutable {
      bool ok = false;
      std::vector<CookieRecord> doomed;
      for (CookieRecord& cookie : AllCookies(&ok)) {
        // The true includes HttpOnly cookies, which a url deletion must also reach.
        if (!target.empty() && !CookieMatchesUrl(cookie, target, true)) continue;
        if (!name.empty() && cookie.name != name) continue;
        doomed.push_back(std::move(cookie));
      }
      int deleted = 0;
      // With no filter the jar is cleared as a whole; doomed then serves only for the count.
      if (target.empty() && name.empty()) {
        if (CookieJar::Get().Clear()) deleted = static_cast<int>(doomed.size());
      } else if (DeleteCookieRecords(doomed)) {
        deleted = static_cast<int>(doomed.size());
      }
      if (callback) callback->OnComplete(deleted);
      callback = nullptr;
      MarkChanged();
    });
  }

  bool SetStoragePath(const CefString& path, bool persist_session_cookies,
                      CefRefPtr<CefCompletionCallback> callback) override {
    const std::string directory = path.ToString();
    // A NUL inside the path would cut it short in the C calls, which would then act on another
    // directory.
    if (directory.find('\0') != std::string::npos) return false;
    return Engine::Get().Post(TID_IO, [directory, persist_session_cookies, callback]() mutable {
      StoreState& store = Store();
      uint64_t generation = 0;
      bool usable = !directory.empty() && PrivateDirectory(directory);
      std::optional<std::string> text;
      if (usable) text = ReadPrivateFile(directory + kStoreFile);
      {
        std::lock_guard lock(store.mutex);
        generation = ++store.generation;
        // A refused directory or unreadable file leaves no store at all, so later flushes cannot
        // overwrite a file that was never loaded. An empty path switches the store off in the same
        // way.
        store.directory = usable && text ? directory : std::string();
        store.persist_session = persist_session_cookies;
      }
      if (text && !text->empty()) {
        // Expired entries are not loaded; the rest go into the engine's store.
        std::vector<CookieRecord> live;
        const double now = NowSeconds();
        // Text that does not parse counts as an empty store.
        for (CookieRecord& cookie : ParseCookieStore(*text).value_or(std::vector<CookieRecord>())) {
          if (cookie.session && !persist_session_cookies) continue;
          // With now at 1000, a cookie expiring at 1000 is dropped and one expiring at 1000.5 is
          // kept.
          if (!cookie.session && cookie.expires <= now) continue;
          live.push_back(std::move(cookie));
        }
        SetCookies(live, std::nullopt);
      }
      // Started after the load, so the first timed write already sees the loaded cookies.
      if (usable && text) ScheduleFlush(generation);
      // Called even when the path was refused; the callback carries no status.
      if (callback) callback->OnComplete();
      callback = nullptr;
    });
  }

  bool FlushStore(CefRefPtr<CefCompletionCallback> callback) override {
    return Engine::Get().Post(TID_IO, [callback]() mutable {
      FlushNow();
      if (callback) callback->OnComplete();
      callback = nullptr;
    });
  }

 private:
  // Within one domain: longest path first (stable otherwise).
  static void SortWithinDomains(std::vector<CookieRecord>* cookies) {
    // The leading dot is ignored so that host-only and domain cookies of one site sort together:
    // .a.test with path /docs comes before a.test with path /.
    auto bare = [](const std::string& d) { return d.empty() || d[0] != '.' ? d : d.substr(1); };
    std::stable_sort(cookies->begin(), cookies->end(), [&](const CookieRecord& a, const CookieRecord& b) {
      const std::string da = bare(a.domain), db = bare(b.domain);
      if (da != db) return da < db;
      return a.path.size() > b.path.size();
    });
  }
  static void MarkChanged() {
    bool has_store;
    {
      // Only the check is done under this lock; FlushNow takes the same mutex itself.
      std::lock_guard lock(Store().mutex);
      has_store = !Store().directory.empty();
    }
    if (has_store) FlushNow();
  }
  IMPLEMENT_REFCOUNTING(CookieManagerImpl);
};

}  // namespace

void NetworkInstanceStarted(const std::shared_ptr<DevToolsConnection>& connection) {
  CookieJar::Get().AddInstance(connection);
}

void NetworkInstanceEnded(const DevToolsConnection* connection) {
  CookieJar::Get().RemoveInstance(connection);
}

void NetworkBeforeShutdown() {
  // The last state of the store file, while the engine still answers; the next run starts
  // without a store until SetStoragePath is called again.
  FlushNow();
  // The directory is cleared only after the flush, which would write nothing without it. The new
  // generation ends any timer still pending.
  std::lock_guard lock(Store().mutex);
  Store().directory.clear();
  ++Store().generation;
}

}  // namespace kova::engine

CefRefPtr<CefCookieManager> CefCookieManager::GetGlobalManager(CefRefPtr<CefCompletionCallback> callback) {
  // Null until the first instance has a connection; after that, each successful call returns the
  // same manager.
  if (!kova::engine::Engine::Get().Connection()) return nullptr;
  static CefRefPtr<CefCookieManager> manager = new kova::engine::CookieManagerImpl();
  if (callback) {
    // Posted rather than called here, so the callback does not run inside the caller's own call.
    kova::engine::Engine::Get().Post(TID_IO, [callback]() mutable {
      callback->OnComplete();
      callback = nullptr;
    });
  }
  return manager;
}
