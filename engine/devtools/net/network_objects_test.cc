#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "engine/cef_cookie.h"
#include "engine/cef_stream.h"
#include "engine/devtools/net/network_objects.h"

namespace {

TEST(StreamReader, ReadsWholeItemsFromItsOwnCopy) {
  std::string data = "abcdefghij";
  CefRefPtr<CefStreamReader> reader = CefStreamReader::CreateForData(data.data(), data.size());
  ASSERT_TRUE(reader);
  data.assign(data.size(), 'X');  // the reader does not depend on the caller's buffer
  char out[16] = {};
  EXPECT_EQ(reader->Read(out, 3, 2), 2u);  // two items of three bytes
  EXPECT_EQ(std::string(out, 6), "abcdef");
  EXPECT_EQ(reader->Read(out, 3, 5), 1u);  // one whole item is left ("ghi"), "j" is not an item
  EXPECT_EQ(std::string(out, 3), "ghi");
  EXPECT_EQ(reader->Eof(), 0);
  EXPECT_EQ(reader->Read(out, 1, 16), 1u);
  EXPECT_EQ(out[0], 'j');
  EXPECT_NE(reader->Eof(), 0);
  EXPECT_EQ(reader->Read(out, 1, 16), 0u);
  EXPECT_EQ(reader->Read(out, 0, 16), 0u);
  EXPECT_FALSE(CefStreamReader::CreateForData(nullptr, 4));
  CefRefPtr<CefStreamReader> empty = CefStreamReader::CreateForData(nullptr, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Read(out, 1, 1), 0u);
}

struct SeekCase {
  int64_t offset;
  int whence;
  int result;
  int64_t position;  // after the call, starting from position 4
};

TEST(StreamReader, SeekStaysInsideTheData) {
  const SeekCase cases[] = {
      {0, SEEK_SET, 0, 0},   {10, SEEK_SET, 0, 10},  {11, SEEK_SET, -1, 4}, {-1, SEEK_SET, -1, 4},
      {-4, SEEK_CUR, 0, 0},  {-5, SEEK_CUR, -1, 4},  {6, SEEK_CUR, 0, 10},  {7, SEEK_CUR, -1, 4},
      {0, SEEK_END, 0, 10},  {-10, SEEK_END, 0, 0},  {1, SEEK_END, -1, 4},  {0, 42, -1, 4},
      {INT64_MIN, SEEK_CUR, -1, 4}, {INT64_MAX, SEEK_CUR, -1, 4},
  };
  const std::string data = "0123456789";
  for (const SeekCase& c : cases) {
    auto reader = CefStreamReader::CreateForData(data.data(), data.size());
    ASSERT_EQ(reader->Seek(4, SEEK_SET), 0);
    EXPECT_EQ(reader->Seek(c.offset, c.whence), c.result) << c.offset << " " << c.whence;
    EXPECT_EQ(reader->Tell(), c.position) << c.offset << " " << c.whence;
  }
}

TEST(CefTimeTest, SecondsRoundTrip) {
  const double cases[] = {1.0, 86400.5, 1700000000.25, 951782400.0 /* 2000-02-29 */, 253402300799.0};
  for (double seconds : cases) {
    CefTime time;
    time.SetDoubleT(seconds);
    EXPECT_DOUBLE_EQ(time.GetDoubleT(), seconds) << seconds;
  }
  CefTime leap;
  leap.SetDoubleT(951782400.0);
  EXPECT_EQ(leap.year, 2000);
  EXPECT_EQ(leap.month, 2);
  EXPECT_EQ(leap.day_of_month, 29);
  EXPECT_EQ(leap.day_of_week, 2);  // a Tuesday
  CefTime unset;
  unset.SetDoubleT(0);
  EXPECT_EQ(unset.year, 0);
  EXPECT_EQ(unset.GetDoubleT(), 0);
  CefTime nan;
  nan.SetDoubleT(std::nan(""));
  EXPECT_EQ(nan.GetDoubleT(), 0);
}

TEST(RequestResponse, ReadOnlyRecordsIgnoreSetters) {
  CefRefPtr<kova::engine::RequestImpl> request = new kova::engine::RequestImpl();
  request->SetURL("http://a.test/");
  request->set_read_only(true);
  request->SetURL("http://b.test/");
  request->SetMethod("POST");
  request->SetHeaderMap({{"X", "1"}});
  EXPECT_EQ(request->GetURL().ToString(), "http://a.test/");
  EXPECT_EQ(request->GetMethod().ToString(), "GET");
  CefRequest::HeaderMap headers;
  request->GetHeaderMap(headers);
  EXPECT_TRUE(headers.empty());

  CefRefPtr<kova::engine::ResponseImpl> response = new kova::engine::ResponseImpl();
  response->SetHeaderMap({{"content-TYPE", "text/html"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}});
  EXPECT_EQ(response->GetHeader("Content-Type").ToString(), "text/html");
  EXPECT_EQ(response->GetHeader("Set-Cookie").ToString(), "a=1");  // the first value
  EXPECT_EQ(response->GetHeader("Missing").ToString(), "");
  response->set_read_only(true);
  response->SetStatus(500);
  EXPECT_EQ(response->GetStatus(), 0);
}

TEST(SslInfo, NamesAndDisplayName) {
  kova::engine::CertificateRecord record;
  record.subject.organizations = {"First", ""};
  record.issuer.common_name = "Issuer CA";
  CefRefPtr<CefSSLInfo> info = new kova::engine::SSLInfoImpl(record);
  std::vector<CefString> orgs;
  info->GetSubject()->GetOrganizationNames(orgs);
  ASSERT_EQ(orgs.size(), 2u);
  EXPECT_EQ(orgs[0].ToString(), "First");
  EXPECT_EQ(orgs[1].ToString(), "");
  EXPECT_EQ(info->GetSubject()->GetDisplayName().ToString(), "First");  // no CN: the organisation
  EXPECT_EQ(info->GetIssuer()->GetDisplayName().ToString(), "Issuer CA");
}

}  // namespace
