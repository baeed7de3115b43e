#include <gtest/gtest.h>

#include <edition/edition_settings.hpp>

#include "window_commands.hpp"

namespace {

using namespace shell;
const std::string host(settings::platform_host);

TEST(WindowCtl, OpsMatchExactly) {
  const std::pair<const char*, std::optional<WindowCtlOp>> cases[] = {
      {"size", WindowCtlOp::Size},           {"close", WindowCtlOp::Close},
      {"front", WindowCtlOp::Front},         {"framed", WindowCtlOp::Framed},
      {"frameless", WindowCtlOp::Frameless}, {"maximize", WindowCtlOp::Maximize},
      {"fullscreen", WindowCtlOp::Fullscreen},
      {"", std::nullopt},                    {"Size", std::nullopt},
      {"FULLSCREEN", std::nullopt},          {"size ", std::nullopt},
      {" close", std::nullopt},              {"unmaximize", std::nullopt},
      {"frame", std::nullopt},
  };
  for (const auto& [op, expected] : cases) EXPECT_EQ(parse_window_ctl_op(op), expected) << op;
}

struct SizeCase {
  std::optional<double> width, height;
  double expected_width, expected_height;
};

TEST(WindowCtl, SizeDefaultsAndLimits) {
  const SizeCase cases[] = {
      {std::nullopt, std::nullopt, 1280, 800},
      {100, 99999, 320, 4320},
      {99999, 1, 7680, 240},
      {-5, -5, 320, 240},
      {900.5, 600.25, 900.5, 600.25},  // fractions pass as they are
      {320, 240, 320, 240},
      {7680, 4320, 7680, 4320},
      {std::nullopt, 500, 1280, 500},
      {0, std::nullopt, 320, 800},
  };
  for (const SizeCase& c : cases) {
    const auto size = window_ctl_size(c.width, c.height);
    EXPECT_EQ(size.width, c.expected_width) << c.width.value_or(-1);
    EXPECT_EQ(size.height, c.expected_height) << c.height.value_or(-1);
  }
}

TEST(OpenWindow, SizeDefaultsAndLimits) {
  const SizeCase cases[] = {
      {std::nullopt, std::nullopt, 1280, 800},
      {200, 200, 480, 360},
      {479.9, 359.9, 480, 360},
      {900.5, 700, 900.5, 700},
      {10000, 10000, 7680, 4320},
      {-1, std::nullopt, 480, 800},
  };
  for (const SizeCase& c : cases) {
    const auto size = new_window_size(c.width, c.height);
    EXPECT_EQ(size.width, c.expected_width) << c.width.value_or(-1);
    EXPECT_EQ(size.height, c.expected_height) << c.height.value_or(-1);
  }
}

TEST(OpenWindow, LabelRule) {
  const std::string letters60(60, 'a');
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "ormel-game"},
      {"", "ormel-game"},
      {"!!! ... ///", "ormel-game"},
      {"private-1", "private-1"},
      {"pri vate.-x!1", "private-x1"},
      {"ormel_battle-2", "ormel_battle-2"},
      {"کویلت-9", "-9"},                        // non-ASCII letters are dropped
      {letters60, std::string(48, 'a')},
      {std::string(47, 'b') + "!!c" + "dd", std::string(47, 'b') + "c"},  // 48 kept, rest ignored
      {"Private-ABC", "Private-ABC"},           // case is kept
  };
  for (const auto& [label, expected] : cases) {
    EXPECT_EQ(clean_window_label(label), expected) << label.value_or("(none)");
  }
}

TEST(OpenWindow, AddressesOnlyHttpsOnThePlatformHost) {
  struct Case {
    std::string url;
    std::optional<AddressRefusal> refusal;
    std::string href;  // the normalised address when accepted
  };
  const Case cases[] = {
      {"https://" + host + "/app/battle?id=1", std::nullopt, "https://" + host + "/app/battle?id=1"},
      {"HTTPS://" + host + ":8443/a/../b", std::nullopt, "https://" + host + ":8443/b"},
      {"https://" + std::string(1, static_cast<char>(std::toupper(host[0]))) + host.substr(1) + "/x",
       std::nullopt, "https://" + host + "/x"},
      {"http://" + host + "/app/quillet", AddressRefusal::ForeignHost, ""},
      {"https://foreign.example/app/quillet", AddressRefusal::ForeignHost, ""},
      {"https://" + host + ".foreign.example/", AddressRefusal::ForeignHost, ""},
      {"https://sub." + host + "/", AddressRefusal::ForeignHost, ""},
      {"wss://" + host + "/", AddressRefusal::ForeignHost, ""},
      {"/app/quillet", AddressRefusal::BadAddress, ""},
      {"", AddressRefusal::BadAddress, ""},
      {"https://", AddressRefusal::BadAddress, ""},
  };
  for (const Case& c : cases) {
    auto address = platform_window_address(c.url);
    if (c.refusal) {
      ASSERT_FALSE(address) << c.url;
      EXPECT_EQ(address.error(), *c.refusal) << c.url;
    } else {
      ASSERT_TRUE(address) << c.url;
      EXPECT_EQ(address->href(), c.href);
    }
  }
}

TEST(OpenWindow, InitScriptAnnouncesTheBuiltInPanelAddressOnly) {
  auto panel = platform::Url::parse(settings::panel_address);
  ASSERT_TRUE(panel);
  const std::string script = opened_window_init_script(*panel, "/*page*/");
  EXPECT_EQ(script, "window.__OM_PANEL_URL=\"" + panel->href() + "\";\n/*page*/");
  EXPECT_EQ(script.find("__OM_BOOT_LANG"), std::string::npos);
}

}  // namespace
