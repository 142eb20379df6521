// The engine's life cycle: making it, running it with and without a room, and
// what a running engine announces and saves after a local change.
#include <gtest/gtest.h>

#include "engine/messages.h"
#include "harness.h"

namespace veltrane::engine::testing {
namespace {

TEST(EngineCore, NewCreatesFolderPathsAndFailsOnABrokenIndex) {
  TempDir dir;
  auto c = OneFolder(dir, "devA");
  c.Folders[0].Path = dir / "x/y/z";
  EXPECT_TRUE(MustNew(c));
  EXPECT_TRUE(fs::is_directory(dir / "x/y/z"));

  c.Folders.push_back({"f2", "Other", dir / "other", {}, "", ""});
  WriteFile(dir / "state/index-f2.json", "{broken");
  auto e = Engine::New(c);
  EXPECT_FALSE(e);
}

TEST(EngineCore, AFolderThatHeldFilesIsNotRecreatedEmpty) {
  TempDir dir;
  Seed(dir / "state", dir / "sync", "f1", "a.txt", "kept elsewhere", {{"devA", 1}});
  fs::remove_all(dir / "sync");  // the drive is not there
  auto e = MustNew(OneFolder(dir, "devA"));
  EXPECT_FALSE(fs::exists(dir / "sync")) << "made empty, the scan would delete everything";
  {
    Running run(e);
    std::this_thread::sleep_for(500ms);  // the first full scan runs after 150 ms
  }
  auto idx = IndexOf(*e, "f1");
  EXPECT_FALSE(idx["a.txt"].Deleted);
  EXPECT_FALSE(fs::exists(dir / "sync"));
}

TEST(EngineCore, RunAnswersTheRoomsErrorOrTheContexts) {
  TempDir dir;
  auto e = MustNew(OneFolder(dir, "devA"));
  e->Attach([](const base::Ctx&) -> base::Status { return base::Fail("room: gone"); });
  auto st = e->Run(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "room: gone");

  auto e2 = MustNew(OneFolder(dir, "devB", "", "f9"));
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread stop([ctx] {
    std::this_thread::sleep_for(300ms);
    ctx->Cancel();
  });
  auto st2 = e2->Run(ctx);
  stop.join();
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().Is(base::ErrorKind::kCanceled));
}

TEST(EngineCore, LocalChangesAreAnnouncedAndSaved) {
  TempDir dir;
  auto c = OneFolder(dir, "devA");
  c.Settle = 1s;
  auto e = MustNew(c);
  auto peer = std::make_shared<RecordingPeer>("p");
  {
    Running run(e);
    e->OnPeerReady(peer);
    e->OnControl(peer, "sync-folders", FoldersMsg("devP", {"f1"}));
    WriteFile(dir / "sync/a.txt", "hello");
    ASSERT_TRUE(WaitFor([&] { return IndexOf(*e, "f1").contains("a.txt"); }));
    ASSERT_TRUE(WaitFor([&] { return !peer->Sent("sync-changed").empty(); }));
    ASSERT_TRUE(WaitFor([&] { return peer->Sent("sync-incoming").size() >= 2; }));
    std::this_thread::sleep_for(300ms);
    // Announced while unsettled, then once as empty; an unchanged list is not sent again.
    EXPECT_EQ(peer->Sent("sync-incoming"),
              (std::vector<std::string>{
                  R"({"t":"sync-incoming","folderId":"f1","files":[{"path":"a.txt","size":5}]})",
                  R"({"t":"sync-incoming","folderId":"f1","files":[]})"}));
    auto changed = DecodeChanged(peer->Sent("sync-changed").back());
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->Seq, 1u);
  }
  auto saved = index::Folder::Open(dir / "state/index-f1.json", "f1", "Docs");
  ASSERT_TRUE(saved);
  EXPECT_TRUE((*saved)->Get("a.txt"));
}

}  // namespace
}  // namespace veltrane::engine::testing
