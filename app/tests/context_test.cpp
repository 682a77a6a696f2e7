// The built-in application context: the values the shell, the page and the
// updater rely on, as the build turned them out of app/tovalune.conf.json.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/src/context/context.h"
#include "app/tools/icon_pixels.h"

namespace tova::app {
namespace {

TEST(AppContext, CarriesTheProgramsIdentityAndWindow) {
  const AppContext& c = generate_context();
  EXPECT_EQ(&c, &generate_context()) << "one static context, built once";

  EXPECT_EQ(c.product_name, "Tova Lune");
  EXPECT_EQ(c.version, "3.16.0");
  EXPECT_EQ(c.identifier, "com.brenwick.tovalune");
  EXPECT_EQ(c.package.name, "Tova Lune");
  EXPECT_EQ(c.package.version, "3.16.0") << "the page's version display and the updater see the same version";
  EXPECT_EQ(c.package.internal_name, "tovalune");
  // One line of Chinese, carried byte for byte from the UTF-8 file.
  EXPECT_FALSE(c.package.description.empty());
  EXPECT_EQ(c.package.description.find('\n'), std::string_view::npos);
  EXPECT_NE(c.package.description.find("行程"), std::string_view::npos);

  EXPECT_EQ(c.origin, "tovalune://localhost");
  EXPECT_EQ(c.scheme, "tovalune");
  EXPECT_EQ(c.host, "localhost");
  EXPECT_EQ(c.start_url, "tovalune://localhost/app/index.html");
  EXPECT_EQ(c.platform, "linux");
  EXPECT_EQ(c.min_webkit_version, "2.40");

  const WindowConfig& w = c.window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "app/index.html");
  EXPECT_EQ(w.title, "Tova Lune");
  EXPECT_EQ(w.size.width, 1100u);
  EXPECT_EQ(w.size.height, 820u);
  EXPECT_EQ(w.min_size.width, 800u);
  EXPECT_EQ(w.min_size.height, 600u);
  EXPECT_FALSE(w.max_size.has_value());
  EXPECT_FALSE(w.position.has_value());
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.maximizable);
  EXPECT_TRUE(w.decorated);
  EXPECT_FALSE(w.developer_tools);
  // #ece6d6, opaque: the colour of the boot screen.
  EXPECT_EQ(w.background.r, 236);
  EXPECT_EQ(w.background.g, 230);
  EXPECT_EQ(w.background.b, 214);
  EXPECT_EQ(w.background.a, 255);

  ASSERT_EQ(c.bundle_icons.size(), 4u);
  EXPECT_EQ(c.bundle_icons[0], "icons/32x32.png");
  EXPECT_EQ(c.bundle_icons[1], "icons/128x128.png");
  EXPECT_EQ(c.bundle_icons[2], "icons/128x128@2x.png");
  EXPECT_EQ(c.bundle_icons[3], "icons/icon.png");
}

TEST(AppContext, WindowIconIsTheCheckedInPicture) {
  const AppContext& c = generate_context();
  EXPECT_EQ(c.icon.width, 32u);
  EXPECT_EQ(c.icon.height, 32u);
  ASSERT_EQ(c.icon.rgba.size(), 4096u);
  const auto expected = read_window_icon(std::string(APP_SOURCE_DIR) + "/icons/32x32.png");
  ASSERT_TRUE(expected) << expected.error().message;
  EXPECT_TRUE(std::equal(c.icon.rgba.begin(), c.icon.rgba.end(), expected->begin()));
  // Our own picture has both opaque pixels and transparent corners.
  EXPECT_EQ(c.icon.rgba[3], 0) << "the rounded corner is transparent";
  EXPECT_EQ(c.icon.rgba[(16 * 32 + 16) * 4 + 3], 255) << "the middle is opaque";
}

TEST(AppContext, UpdaterIsOffUnlessBothSettingsWereGiven) {
  const UpdaterConfig& u = generate_context().updater;
  static_assert(!UpdaterConfig::insecure_transport);
  // The build's own settings (empty by default) were checked at configure time;
  // here only their consequence.
  EXPECT_EQ(u.enabled(), !u.endpoint.empty());
  EXPECT_EQ(u.endpoint.empty(), u.public_key.empty());
  if (u.enabled()) {
    EXPECT_TRUE(u.endpoint.starts_with("https://"));
    EXPECT_TRUE(u.endpoint.ends_with("/app/update/linux.json"));
    EXPECT_EQ(u.public_key.size() % 4, 0u) << "base64 of a minisign public-key file";
  }
}

TEST(AppContext, PageRightsApplyToTheMainWindowOnTheAppsOriginOnly) {
  const Capability& cap = generate_context().capability;
  EXPECT_EQ(cap.window_label, "main");
  EXPECT_EQ(cap.origin, "tovalune://localhost");

  struct Case {
    std::string_view label;
    std::string_view origin;
    HostOperation operation;
    bool granted;
  };
  const Case cases[] = {
      {"main", "tovalune://localhost", HostOperation::invoke, true},
      {"main", "tovalune://localhost", HostOperation::event_listen, true},
      {"main", "tovalune://localhost", HostOperation::event_unlisten, true},
      {"main", "tovalune://localhost", HostOperation::clipboard_write_text, true},
      // Another window, or a page from anywhere else, has no rights at all.
      {"other", "tovalune://localhost", HostOperation::invoke, false},
      {"Main", "tovalune://localhost", HostOperation::invoke, false},
      {"main", "tovalune://localhost.example.com", HostOperation::invoke, false},
      {"main", "tovalune://localhost/", HostOperation::invoke, false},
      {"main", "tovalune://otherhost", HostOperation::clipboard_write_text, false},
      {"main", "https://localhost", HostOperation::invoke, false},
      {"main", "http://localhost", HostOperation::event_listen, false},
      {"main", "", HostOperation::invoke, false},
      {"", "tovalune://localhost", HostOperation::invoke, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cap.grants(c.label, c.origin, c.operation), c.granted)
        << c.label << " " << c.origin << " operation " << static_cast<int>(c.operation);
  }
}

TEST(AppContext, CapabilityGrantsOnlyWhatItLists) {
  // A capability with fewer operations refuses the others (the product's grants
  // every operation there is, so the refusal is shown on one of its own).
  const HostOperation only[] = {HostOperation::invoke};
  const Capability narrow{"main", "tovalune://localhost", only};
  EXPECT_TRUE(narrow.grants("main", "tovalune://localhost", HostOperation::invoke));
  EXPECT_FALSE(narrow.grants("main", "tovalune://localhost", HostOperation::clipboard_write_text));
  EXPECT_FALSE(narrow.grants("main", "tovalune://localhost", HostOperation::event_listen));
}

}  // namespace
}  // namespace tova::app
