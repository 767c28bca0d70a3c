/*
 * Checks the JSON form of a patch status and how the store hands out what was put into it. Values
 * are written through the setters and read back as a shared map, an optional stamp or a copy of
 * the status.
 */
#include "game/patch_store.h"

#include <gtest/gtest.h>

namespace ombrelune {
namespace {

TEST(PatchStatus, JsonHasEveryMemberInOrder) {
    PatchStatus status;
    EXPECT_EQ(json::serialize(to_json(status)),
              R"({"state":"idle","done":0,"total":0,"files":0,"files_done":0,"speed":0.0,)"
              R"("error":"","version":"","repaired":0})");
    status.state = "downloading";
    status.done = 5;
    // Gives infinity, which a JSON number cannot express, so the speed below is expected as null.
    status.speed = 1.0 / 0.0;
    status.error = "pausado";
    EXPECT_EQ(json::serialize(to_json(status)),
              R"({"state":"downloading","done":5,"total":0,"files":0,"files_done":0,)"
              R"("speed":null,"error":"pausado","version":"","repaired":0})");
}

TEST(PatchStore, PublishedDataIsReplacedWholeAndSnapshotsStayValid) {
    PatchStore store("/tmp/game");
    EXPECT_EQ(store.files_dir(), std::filesystem::path("/tmp/game/f"));
    EXPECT_TRUE(store.served()->empty());
    store.set_served(std::make_shared<ServedMap>(ServedMap{{"/a.png", "h1"}}));
    // Holds its own reference to the first map. Publishing the empty map next must swap the
    // pointer and leave this one's entry readable.
    auto snapshot = store.served();
    store.set_served(std::make_shared<ServedMap>());
    EXPECT_EQ(snapshot->at("/a.png"), "h1");
    EXPECT_TRUE(store.served()->empty());

    store.set_verified("h1", {10, 20});
    EXPECT_EQ(store.verified("h1"), (VerifiedStamp{10, 20}));
    store.clear_verified();
    EXPECT_EQ(store.verified("h1"), std::nullopt);

    auto copy = store.update_status([](PatchStatus& s) { s.state = "checking"; });
    EXPECT_EQ(copy.state, "checking");
    EXPECT_EQ(store.status().state, "checking");
}

}  // namespace
}  // namespace ombrelune
