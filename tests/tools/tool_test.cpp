/*
 * Checks the JSON form of tools. toJson writes id, name, subtitle, the four flags and the note in
 * both cases shown, with the note as null or as a text/type record. openOnly, launchMode and
 * choices appear only when set. Exe and Download are not written in either case, and a choice's
 * path is dropped, so no file path or download link reaches the page.
 */
#include "tools/tool.h"

#include <gtest/gtest.h>

#include "tools/detect.h"
#include "tools/fake_system.h"

namespace vorlane::tools {
namespace {

TEST(ToolJson, OptionalKeysAreLeftOutExactlyWhenEmpty) {
  Tool plain;
  plain.ID = "pi";
  plain.Name = "Pi";
  plain.Subtitle = "轻量、可扩展的编程助手";
  plain.More = true;
  plain.Exe = "/bin/pi";
  EXPECT_EQ(json::encode(toJson(plain)),
            R"({"id":"pi","name":"Pi","subtitle":"轻量、可扩展的编程助手","installed":false,)"
            R"("connected":false,"busy":false,"more":true,"note":null})");

  // Fields are assigned out of order here; the expected string shows that key order comes from
  // toJson, with the optional keys first.
  Tool desktop;
  desktop.OpenOnly = true;
  desktop.LaunchMode = "desktop";
  // Each choice is a mode, an installed flag and a path; the encoded choices keep only the first
  // two.
  desktop.Choices = {{"desktop", true, "/Applications/Kimi Code.app"}, {"cli", false, ""}};
  desktop.ID = "kimi";
  desktop.Name = "Kimi Code";
  desktop.Subtitle = "一起写代码";
  desktop.Installed = true;
  desktop.Connected = true;
  desktop.Busy = true;
  desktop.Note = ToolNote{"progress", "正在准备…"};
  desktop.Exe = "/Applications/Kimi Code.app";
  desktop.Download = "https://example.com/";
  EXPECT_EQ(json::encode(toJson(desktop)),
            R"({"openOnly":true,"launchMode":"desktop","choices":[{"mode":"desktop","installed":true},)"
            R"({"mode":"cli","installed":false}],"id":"kimi","name":"Kimi Code","subtitle":"一起写代码",)"
            R"("installed":true,"connected":true,"busy":true,"more":false,)"
            R"("note":{"text":"正在准备…","type":"progress"}})");
}

TEST(ToolJson, DetectedListKeepsPathsPrivate) {
  test::FakeSystem system;
  system.folder("home/Applications/WorkBuddy.app");
  system.program("path/codex");
  json::Value list = toJson(Tools(system.env()));
  ASSERT_EQ(list.items().size(), 17u);
  const json::Value& workbuddy = list.items()[0];
  EXPECT_EQ(json::encode(workbuddy),
            R"({"id":"workbuddy","name":"WorkBuddy","subtitle":"写文档、做表格、整理资料","installed":true,)"
            R"("connected":false,"busy":false,"more":false,"note":null})");
  const std::string all = json::encode(list);
  // Searching for system.path("") catches any serialised path under the fake system.
  EXPECT_EQ(all.find(system.path("")), std::string::npos) << "paths must not reach the page";
  EXPECT_EQ(all.find("https://"), std::string::npos) << "download pages are not serialised";
}

}  // namespace
}  // namespace vorlane::tools
