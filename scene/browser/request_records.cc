/*
 * Copies parsed request messages field by field into the plain records that listeners receive.
 * Only MakeInitializeInfo asks whether a field was present; the others read every getter they
 * need, and for an absent field the getter's schema default replaces the record's own. Each
 * function fills a local record and returns it, with no shared state and no checks on the values.
 */
#include "scene/browser/request_records.h"

#include "proto/browser/browser.pb.h"
#include "proto/browser/ime.pb.h"

namespace kova::scene::browser {

InitializeInfo MakeInitializeInfo(const Initialize& message) {
  // Presence matters here, unlike in the other records: the record's log-level default (1)
  // differs from the message's (0), and a present 0 means "logging off".
  InitializeInfo info;
  if (message.has_cache_path()) info.cachePath = message.cache_path();
  if (message.has_log_file()) info.logFile = message.log_file();
  if (message.has_locale()) info.locale = message.locale();
  // Absent keeps 1, a present 0 gives 0 and a present 3 gives 3; an unguarded copy would turn the
  // absent case into 0.
  if (message.has_log_level()) info.logLevel = message.log_level();
  if (message.has_flag()) info.flag = message.flag();
  if (message.has_allow_all_certificates()) {
    info.allowAllCertificates = message.allow_all_certificates();
  }
  if (message.has_allow_all_urls()) info.allowAllUrls = message.allow_all_urls();
  if (message.has_smooth_scrolling()) info.smoothScrolling = message.smooth_scrolling();
  if (message.has_extra_text()) info.extraText = message.extra_text();
  if (message.has_cookie_storage_path()) info.cookieStoragePath = message.cookie_storage_path();
  if (message.has_extra_value()) info.extraValue = message.extra_value();
  if (message.has_background_color()) info.backgroundColor = message.background_color();
  if (message.has_user_agent_product()) info.userAgentProduct = message.user_agent_product();
  if (message.has_system_flash()) info.systemFlash = message.system_flash();
  return info;
}

// A message with only report_scroll set gives reportScroll true, the other two flags false, height
// 0 and empty strings.
CreateWindowInfo MakeCreateWindowInfo(const CreateWindow& message) {
  CreateWindowInfo info;
  info.reportScroll = message.report_scroll();
  info.transparent = message.transparent();
  info.localStorage = message.local_storage();
  info.auxiliaryHeight = message.auxiliary_height();
  info.extra = message.extra();
  info.auxiliaryUrl = message.auxiliary_url();
  return info;
}

NavigateInfo MakeNavigateInfo(const Navigate& message) {
  NavigateInfo info;
  // The range is settled before this cast: parsing leaves an unknown value such as 5 out of the
  // field, so action() returns the default 0.
  info.action = static_cast<uint32_t>(message.action());
  info.url = message.url();
  return info;
}

SetCookieInfo MakeSetCookieInfo(const SetCookie& message) {
  SetCookieInfo info;
  info.url = message.url();
  info.name = message.name();
  info.value = message.value();
  info.domain = message.domain();
  info.path = message.path();
  // Stays a double throughout, so 1.5e9 is copied exactly; an absent expires gives 0.
  info.expires = message.expires();
  info.httpOnly = message.http_only();
  info.secure = message.secure();
  return info;
}

AddWhitelistEntryInfo MakeAddWhitelistEntryInfo(const AddWhitelistEntry& message) {
  AddWhitelistEntryInfo info;
  info.pattern = message.pattern();
  info.isRegex = message.is_regex();
  info.permissions = message.permissions();
  return info;
}

RegisterJavaScriptDataInfo MakeRegisterJavaScriptDataInfo(const RegisterJavaScriptData& message) {
  RegisterJavaScriptDataInfo info;
  info.name = message.name();
  info.value = message.value();
  // Copied even when absent: the message then reads true while the record starts at false, so a
  // presence check here would flip the result.
  info.flag = message.flag();
  info.objectName = message.object_name();
  return info;
}

IMESetCompositionInfo MakeIMESetCompositionInfo(const kova::scene::IMESetComposition& message) {
  IMESetCompositionInfo info;
  info.text = message.text();
  info.underlineStart = message.underline_start();
  info.underlineEnd = message.underline_end();
  info.selectionStart = message.selection_start();
  info.selectionEnd = message.selection_end();
  info.underlineColor = message.underline_color();
  info.underlineThick = message.underline_thick();
  return info;
}

IMEConfirmCompositionInfo MakeIMEConfirmCompositionInfo(
    const kova::scene::IMEConfirmComposition& message) {
  IMEConfirmCompositionInfo info;
  info.text = message.text();
  // Offsets pass through as sent, so 5 and 9 arrive as rangeStart 5 and rangeEnd 9.
  info.rangeStart = message.range_start();
  info.rangeEnd = message.range_end();
  info.keepSelection = message.keep_selection();
  return info;
}

}  // namespace kova::scene::browser
