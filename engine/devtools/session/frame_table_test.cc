// A browser's frame table as the callbacks that hand frames out read it, including callbacks
// that arrive late, after the frame has gone.
#include "engine/devtools/session/frame_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/devtools/session/frame.h"

namespace kova::engine {
namespace {

constexpr int kBrowser = 3;

// A table with the main frame "MAIN" showing https://page.test/ and one child "F" of it,
// showing https://child.test/a.
std::shared_ptr<FrameTable> TableWithChild() {
  auto frames = std::make_shared<FrameTable>(kBrowser, "MAIN");
  frames->SetMainUrl("https://page.test/");
  frames->Attached("F", "MAIN");
  frames->Navigated("F", "MAIN", "https://child.test/a", "child", {});
  frames->ContextCreated("F", 11);
  return frames;
}

// Every way a late callback can read a frame that was removed: none of them brings the frame
// back, so later reports about it (a late URL change, a late context) find nothing to change
// and the browser no longer counts its document as shown. The frame keeps its identifier.
TEST(FrameTableTest, LateLookupsOfARemovedFrameDoNotBringItBack) {
  auto frames = TableWithChild();
  CefRefPtr<FrameImpl> frame = new FrameImpl(nullptr, frames, "F");
  const int64_t identifier = frame->GetIdentifier();
  EXPECT_EQ(identifier >> 32, kBrowser);
  EXPECT_TRUE(frame->IsValid());
  ASSERT_TRUE(frames->HasDocumentOf("https://child.test"));

  frames->Detached("F", /*swapped=*/false);
  EXPECT_FALSE(frames->HasDocumentOf("https://child.test"));

  // The late callback reads the frame every way a frame object can.
  CefRefPtr<FrameImpl> late = new FrameImpl(nullptr, frames, "F");
  EXPECT_EQ(late->GetIdentifier(), identifier) << "a gone frame is named anew";
  EXPECT_EQ(frame->GetIdentifier(), identifier);
  EXPECT_EQ(late->GetURL().ToString(), "");
  EXPECT_EQ(late->GetName().ToString(), "");
  EXPECT_FALSE(late->GetParent());
  EXPECT_FALSE(late->IsValid()) << "a gone frame is reported valid";
  EXPECT_FALSE(frame->IsValid());

  // What its old session still says about it changes nothing now.
  frames->UrlChanged("F", "https://late.test/b");
  frames->ContextCreated("F", 12);
  EXPECT_FALSE(frames->HasDocumentOf("https://late.test")) << "a lookup brought the removed frame back";
  EXPECT_EQ(late->GetURL().ToString(), "");
  EXPECT_EQ(frames->Find("F").context_id, 0);
  EXPECT_FALSE(late->IsValid());

  // The main frame is untouched by all of it.
  CefRefPtr<FrameImpl> main = new FrameImpl(nullptr, frames, "MAIN");
  EXPECT_EQ(main->GetIdentifier(), kBrowser);
  EXPECT_EQ(main->GetURL().ToString(), "https://page.test/");
  EXPECT_TRUE(main->IsValid());
}

// A frame that moved to another process keeps its record; one reported again after it went
// (attached anew) is back under the identifier it had. A frame nobody reported yet gets an
// identifier at its first lookup and keeps it once it is reported.
TEST(FrameTableTest, FramesKeepTheirIdentifierAcrossSwapsReturnsAndFirstSightings) {
  auto frames = TableWithChild();
  const int64_t identifier = frames->Identify("F");

  frames->Detached("F", /*swapped=*/true);
  EXPECT_EQ(frames->Identify("F"), identifier);
  EXPECT_EQ(frames->Find("F").url, "https://child.test/a");
  EXPECT_EQ(frames->Find("F").parent_id, "MAIN");

  frames->Detached("F", /*swapped=*/false);
  frames->Attached("F", "MAIN");
  frames->Navigated("F", "MAIN", "https://again.test/", "", {});
  EXPECT_EQ(frames->Identify("F"), identifier);
  EXPECT_TRUE(frames->HasDocumentOf("https://again.test"));
  CefRefPtr<FrameImpl> back = new FrameImpl(nullptr, frames, "F");
  EXPECT_TRUE(back->IsValid());
  ASSERT_TRUE(back->GetParent());
  EXPECT_TRUE(back->GetParent()->IsMain());

  const int64_t early = frames->Identify("EARLY");
  EXPECT_NE(early, identifier);
  EXPECT_EQ(early >> 32, kBrowser);
  frames->Attached("EARLY", "F");
  EXPECT_EQ(frames->Identify("EARLY"), early);
  EXPECT_EQ(frames->Find("EARLY").parent_id, "F");
}

}  // namespace
}  // namespace kova::engine
