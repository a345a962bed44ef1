#include "internal/sync/status.h"

#include <gtest/gtest.h>

#include <string>

namespace vornlet::sync {
namespace {

StatusRecord fullRecord() {
    StatusRecord r;
    r.Pid = 4711;
    r.UpdatedMs = 1709647629250;
    r.RoundUnderWay = true;
    r.RoundStartedMs = 1709647620000;
    r.LastRoundEndedMs = 1709647618000;
    r.LastOutcome = RoundOutcome::Halted;
    r.LastMessage = "同步根目录是空的 <a&b>";
    r.Pending =
        PendingWork{.Uploads = 3, .UploadBytes = 3000, .Downloads = 2, .DownloadBytes = 1 << 20, .Deletions = 1};
    r.Transfer = TransferProgress{
        .Op = TransferOp::ConflictCopy, .Path = "docs/a b.txt", .Done = 5, .Total = 10, .StartedMs = 1709647629000};
    r.Problems = {ReportedProblem{.Path = "x/\"q\".txt", .Cause = "busy", .Message = "正被占用\n第二行", .SinceMs = 7}};
    r.Conflicts = {ConflictCopyMade{.Path = "c.txt", .Copy = "c.txt.conflict-remote-20240305T140709Z", .AtMs = 9}};
    return r;
}

TEST(StatusRecord, EveryFieldSurvivesItsJsonForm) {
    for (const StatusRecord& r : {StatusRecord{}, fullRecord()}) {
        auto back = decodeStatus(encodeStatus(r));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, r);
    }
    StatusRecord stopped = fullRecord();
    stopped.Stopped = true;
    stopped.Transfer.reset();
    for (RoundOutcome o : {RoundOutcome::None, RoundOutcome::Ok, RoundOutcome::Failed}) {
        stopped.LastOutcome = o;
        EXPECT_EQ(decodeStatus(encodeStatus(stopped)).value(), stopped) << outcomeName(o);
    }
    for (TransferOp op : {TransferOp::Upload, TransferOp::Download}) {
        StatusRecord t = fullRecord();
        t.Transfer->Op = op;
        EXPECT_EQ(decodeStatus(encodeStatus(t)).value(), t) << transferOpName(op);
    }
}

TEST(StatusRecord, JsonFormIsIndentedWithStableKeys) {
    StatusRecord r;
    r.Pid = 12;
    r.UpdatedMs = 34;
    r.LastOutcome = RoundOutcome::Ok;
    r.Conflicts = {ConflictCopyMade{.Path = "a", .Copy = "b", .AtMs = 5}};
    EXPECT_EQ(encodeStatus(r), R"({
  "pid": 12,
  "updated_ms": 34,
  "stopped": false,
  "round_under_way": false,
  "round_started_ms": 0,
  "last_round_ended_ms": 0,
  "last_outcome": "ok",
  "last_message": "",
  "pending": {
    "uploads": 0,
    "upload_bytes": 0,
    "downloads": 0,
    "download_bytes": 0,
    "deletions": 0
  },
  "transfer": null,
  "problems": [],
  "conflicts": [
    {
      "path": "a",
      "copy": "b",
      "at_ms": 5
    }
  ]
}
)");
}

TEST(StatusRecord, DamagedFormsAreDecodeErrors) {
    struct Case {
        std::string name;
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {.name = "empty (a write cut short)", .text = "", .message = ""},
        {.name = "cut in the middle", .text = R"({"pid": 12, "updated_ms": )", .message = ""},
        {.name = "not an object", .text = "[1]", .message = "json: cannot read array as StatusRecord (an object)"},
        {.name = "null", .text = "null", .message = "json: cannot read null as StatusRecord (an object)"},
        {.name = "unknown outcome",
         .text = R"({"last_outcome": "great"})",
         .message = R"(json: unknown round outcome "great")"},
        {.name = "unknown transfer kind",
         .text = R"({"transfer": {"op": "teleport"}})",
         .message = R"(json: unknown transfer kind "teleport")"},
        {.name = "wrong type", .text = R"({"pid": "12"})", .message = ""},
        {.name = "a list that is not one", .text = R"({"problems": {}})", .message = ""},
    };
    for (const Case& c : cases) {
        auto got = decodeStatus(c.text);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind(), base::ErrorKind::Decode) << c.name << ": " << got.error().message();
        if (!c.message.empty()) {
            EXPECT_EQ(got.error().message(), c.message) << c.name;
        }
    }
}

TEST(StatusFormat, TimesAndSizes) {
    EXPECT_EQ(formatUtcMillis(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(formatUtcMillis(1709647629250), "2024-03-05T14:07:09.250Z");
    EXPECT_EQ(formatUtcMillis(1709647629007), "2024-03-05T14:07:09.007Z");

    struct Case {
        std::int64_t n;
        std::string text;
    };
    const Case sizes[] = {
        {.n = 0, .text = "0 B"},
        {.n = 1023, .text = "1023 B"},
        {.n = 1024, .text = "1.0 KiB"},
        {.n = 1536, .text = "1.5 KiB"},
        // Rounded down: a part never shows as the whole.
        {.n = 1024 * 1024 - 1, .text = "1023.9 KiB"},
        {.n = 1024 * 1024, .text = "1.0 MiB"},
        {.n = std::int64_t{2} << 30, .text = "2.0 GiB"},
        {.n = std::int64_t{5} << 50, .text = "5.0 PiB"},
        {.n = std::int64_t{2048} << 50, .text = "2048.0 PiB"},
    };
    for (const Case& c : sizes) {
        EXPECT_EQ(formatBytes(c.n), c.text) << c.n;
    }
}

}  // namespace
}  // namespace vornlet::sync
