#include "shell/webview_config.h"

#include <gtest/gtest.h>

#include "desktop_bridge_js.h"

namespace orv::app {
namespace {

// The constants at the head of the filled script.
std::string constants(const std::string& script) {
  auto from = script.find("const APP_ORIGIN");
  auto to = script.find("\n\n", from);
  return script.substr(from, to - from);
}

TEST(DesktopBridge, TheTemplateIsFilledPerWindow) {
  for (std::string_view placeholder : {"__APP_ORIGIN__", "__PLATFORM__", "__WINDOW__", "__GLOBAL_API__"})
    EXPECT_NE(kDesktopBridgeTemplate.find(placeholder), std::string_view::npos) << placeholder;

  auto app_url = *Url::parse("https://app.orvanta.com:443/dashboard?x=1");
  std::string main = desktop_bridge_script(app_url, "main");
  EXPECT_EQ(constants(main),
            "const APP_ORIGIN = \"https://app.orvanta.com\";\n"
            "  const PLATFORM = \"macos\";\n"
            "  const WINDOW = \"\";\n"
            "  const GLOBAL_API = \"__ORVANTA__\";");
  EXPECT_EQ(main.find("__APP_ORIGIN__"), std::string::npos);
  EXPECT_EQ(main.find("__WINDOW__"), std::string::npos);
  // Everything but the constants is the template's own text.
  EXPECT_EQ(main.substr(main.find("\n\n", main.find("const APP_ORIGIN"))),
            kDesktopBridgeTemplate.substr(kDesktopBridgeTemplate.find("\n\n", kDesktopBridgeTemplate.find("const APP_ORIGIN"))));

  EXPECT_NE(desktop_bridge_script(app_url, "quick-ask").find("const WINDOW = \"quick-ask\";"), std::string::npos);
  for (std::string_view label : {"child-3", "popup-2", "voice", "quick-ask-2", "QUICK-ASK"})
    EXPECT_NE(desktop_bridge_script(app_url, label).find("const WINDOW = \"\";"), std::string::npos) << label;
  EXPECT_NE(desktop_bridge_script(*Url::parse("http://127.0.0.1:8080/"), "main")
                .find("const APP_ORIGIN = \"http://127.0.0.1:8080\";"),
            std::string::npos);
}

TEST(DesktopBridge, AnOriginCanNeverEndItsStringLiteral) {
  // A browser accepts a quote in a host; the script must hold it as text, not as code.
  auto app_url = Url::parse("https://a\"+alert(1)+\"b.example/");
  ASSERT_TRUE(app_url);
  std::string script = desktop_bridge_script(*app_url, "main");
  EXPECT_NE(script.find(R"(const APP_ORIGIN = "https://a\"+alert(1)+\"b.example";)"), std::string::npos)
      << constants(script);
  // An opaque app origin is the text "null", which the script refuses outright.
  EXPECT_NE(desktop_bridge_script(*Url::parse("data:text/html,x"), "main").find("const APP_ORIGIN = \"null\";"),
            std::string::npos);
}

}  // namespace
}  // namespace orv::app
