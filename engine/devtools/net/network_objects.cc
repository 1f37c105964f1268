#include "engine/devtools/net/network_objects.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <random>

#include "engine/cef_cookie.h"
#include "engine/cef_stream.h"

namespace kova::engine {

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

CefString ResponseImpl::GetHeader(const CefString& name) {
  const std::string wanted = name.ToString();
  for (const auto& [key, value] : headers_) {
    if (HeaderNameEquals(key.ToString(), wanted)) return value;
  }
  return CefString();
}

CefString PrincipalImpl::GetDisplayName() {
  if (!name_.common_name.empty()) return name_.common_name;
  if (!name_.organizations.empty()) return name_.organizations.front();
  if (!name_.units.empty()) return name_.units.front();
  return CefString();
}

void PrincipalImpl::GetOrganizationNames(std::vector<CefString>& names) {
  names.assign(name_.organizations.begin(), name_.organizations.end());
}

void PrincipalImpl::GetOrganizationUnitNames(std::vector<CefString>& names) {
  names.assign(name_.units.begin(), name_.units.end());
}

namespace {

class BytesReader : public CefStreamReader {
 public:
  BytesReader(const void* data, size_t size)
      : bytes_(static_cast<const char*>(data), static_cast<const char*>(data) + size) {}
  size_t Read(void* ptr, size_t size, size_t n) override {
    if (size == 0 || !ptr) return 0;
    const size_t left = bytes_.size() - position_;
    const size_t items = std::min(n, left / size);
    if (items == 0) return 0;
    std::memcpy(ptr, bytes_.data() + position_, items * size);
    position_ += items * size;
    return items;
  }
  int Seek(int64_t offset, int whence) override {
    int64_t base = whence == SEEK_SET ? 0
                   : whence == SEEK_CUR ? static_cast<int64_t>(position_)
                   : whence == SEEK_END ? static_cast<int64_t>(bytes_.size())
                                        : -1;
    if (base < 0) return -1;
    // Both values are at most the buffer size, so the sum cannot overflow for sane offsets;
    // the range check rejects the rest.
    if (offset < -base || offset > static_cast<int64_t>(bytes_.size()) - base) return -1;
    position_ = static_cast<size_t>(base + offset);
    return 0;
  }
  int64_t Tell() override { return static_cast<int64_t>(position_); }
  int Eof() override { return position_ >= bytes_.size() ? 1 : 0; }
  bool MayBlock() override { return false; }

 private:
  std::vector<char> bytes_;
  size_t position_ = 0;
  IMPLEMENT_REFCOUNTING(BytesReader);
};

}  // namespace
std::string UnguessablePath(const std::string& name) {
  std::random_device random;
  char token[32];
  std::snprintf(token, sizeof token, "-%08x%08x%08x", random(), random(), random());
  return "/.kova-" + name + token;
}

}  // namespace kova::engine

CefRefPtr<CefStreamReader> CefStreamReader::CreateForData(const void* data, size_t size) {
  if (!data && size > 0) return nullptr;
  static const char empty = 0;
  return new kova::engine::BytesReader(data ? data : &empty, size);
}

CefRefPtr<CefRequest> CefRequest::Create() { return new kova::engine::RequestImpl(); }
CefRefPtr<CefResponse> CefResponse::Create() { return new kova::engine::ResponseImpl(); }

bool CefResourceHandler::CanGetCookie(const CefCookie&) { return true; }
bool CefResourceHandler::CanSetCookie(const CefCookie&) { return true; }

void CefTime::SetDoubleT(double seconds) {
  *this = CefTime();
  if (!std::isfinite(seconds) || seconds == 0) return;
  double whole = std::floor(seconds);
  // Beyond year 9999 or before 1601 the engine has no times: clamp into that range.
  whole = std::clamp(whole, -11644473600.0, 253402300799.0);
  time_t t = static_cast<time_t>(whole);
  struct tm parts;
  if (!gmtime_r(&t, &parts)) return;
  year = parts.tm_year + 1900;
  month = parts.tm_mon + 1;
  day_of_week = parts.tm_wday;
  day_of_month = parts.tm_mday;
  hour = parts.tm_hour, minute = parts.tm_min, second = parts.tm_sec;
  millisecond = static_cast<int>(std::lround((seconds - std::floor(seconds)) * 1000));
  if (millisecond > 999) millisecond = 999;
}

double CefTime::GetDoubleT() const {
  if (year == 0 && month == 0 && day_of_month == 0 && hour == 0 && minute == 0 && second == 0 &&
      millisecond == 0) {
    return 0;
  }
  struct tm parts {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day_of_month;
  parts.tm_hour = hour, parts.tm_min = minute, parts.tm_sec = second;
  return static_cast<double>(timegm(&parts)) + millisecond / 1000.0;
}
