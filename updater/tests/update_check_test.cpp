// update_check: what is offered, what is kept, and the web-address filter of the error texts.
#include <gmock/gmock.h>

#include "platform/environment.h"
#include "platform/webview/minisign.h"
#include "updater/tests/updater_fixture.h"

namespace qvcam::updater::testing {
namespace {

using UpdateCheck = UpdaterTest;

// Running "1.4.0" with "v1.4.0" and running "vv2.0" with "2.0" both count as the same version, so
// leading lowercase v's are ignored on both sides. "V1.4.0" is kept, so uppercase V is not
// stripped. "1.3.9" is kept too: only equality matters, not order.
TEST_F(UpdateCheck, DecidesWhatIsOfferedFromTheTwoVersionTexts) {
  struct Case {
    const char* running;
    const char* offered;
    bool kept;
    const char* line;
  };
  const Case cases[] = {
      {"1.4.0", "1.5.0", true, "checked: version 1.5.0 is ready (this is 1.4.0)"},
      {"1.4.0", "v1.4.0", false, "checked: the service offered this same version (v1.4.0), ignored"},
      {"vv2.0", "2.0", false, "checked: the service offered this same version (2.0), ignored"},
      {"1.4.0", "V1.4.0", true, "checked: version V1.4.0 is ready (this is 1.4.0)"},
      {"1.4.0", "1.3.9", true, "checked: version 1.3.9 is ready (this is 1.4.0)"},
  };
  for (const auto& c : cases) {
    // Each case starts from an earlier offer and held bytes of 0.9, so it also shows that both are
    // replaced or cleared.
    offer("0.9");
    hold("0.9", "old");
    framework_.answer = std::optional<Offer>(offer_of(c.offered, c.running, "Faster start"));
    auto info = update_check(pending_, app_);
    ASSERT_TRUE(info) << info.error().text;
    EXPECT_EQ(log_lines().back(), c.line);
    if (c.kept) {
      EXPECT_EQ(info->dump(),
                R"({"version":")" + std::string(c.offered) + R"(","notes":"Faster start","ready":false})");
      // The offered text is kept as given, not stripped; e.g. "V1.4.0" stays "V1.4.0".
      EXPECT_EQ(offered(), c.offered);
    } else {
      EXPECT_TRUE(info->is_null());
      EXPECT_EQ(offered(), std::nullopt) << c.offered;
    }
    // Held bytes of 0.9 never match the new offer, so they are dropped in every case, whether or
    // not the offer is kept.
    EXPECT_EQ(held(), std::nullopt) << c.offered;
  }
  // The endpoint handed to the framework keeps its placeholders, to be filled in by the framework.
  EXPECT_EQ(framework_.endpoints.back(),
            "https://updates.example/v1/update/{{target}}/{{arch}}/{{current_version}}");

  // No update: null, and an earlier download is forgotten too.
  offer("1.5.0");
  hold("1.5.0", "bytes");
  framework_.answer = std::optional<Offer>();
  EXPECT_TRUE(update_check(pending_, app_)->is_null());
  EXPECT_EQ(log_lines().back(), "checked: up to date");
  EXPECT_EQ(offered(), std::nullopt);
  EXPECT_EQ(held(), std::nullopt);
}

// ready is true only when the held version text equals the offered text exactly. Any other offer
// also drops the held bytes.
TEST_F(UpdateCheck, ReadyOnlyForBytesOfExactlyTheOfferedVersion) {
  hold("1.5.0", "bytes");
  framework_.answer = std::optional<Offer>(offer_of("1.5.0"));
  EXPECT_EQ(update_check(pending_, app_)->dump(), R"({"version":"1.5.0","notes":"","ready":true})");
  EXPECT_EQ(held(), "1.5.0:bytes");
  framework_.answer = std::optional<Offer>(offer_of("1.5.1"));
  EXPECT_EQ((*update_check(pending_, app_))["ready"], false);
  EXPECT_EQ(held(), std::nullopt);
  // No stripping here: v1.5.0 bytes are not 1.5.0 bytes.
  hold("v1.5.0", "bytes");
  framework_.answer = std::optional<Offer>(offer_of("1.5.0"));
  EXPECT_EQ((*update_check(pending_, app_))["ready"], false);
  EXPECT_EQ(held(), std::nullopt);
}

// A failed check leaves both the offered version and the held bytes untouched.
TEST_F(UpdateCheck, FailuresLeavePendingAsItWas) {
  offer("1.5.0");
  hold("1.5.0", "bytes");
  framework_.answer = Error{"the update service cannot be reached: Could not resolve host: updates.example"};
  auto failed = update_check(pending_, app_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text,
            "the update service cannot be reached: Could not resolve host: updates.example");
  EXPECT_EQ(offered(), "1.5.0");
  EXPECT_EQ(held(), "1.5.0:bytes");

  // A base address containing a space is refused before the framework is configured again. The
  // count of one is from the first check in this test.
  app_.service_base = "https://up dates.example";
  auto bad = update_check(pending_, app_);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text, ::testing::StartsWith("bad update address: "));
  EXPECT_GT(bad.error().text.size(), std::string("bad update address: ").size());
  EXPECT_EQ(framework_.endpoints.size(), 1u);
  EXPECT_EQ(offered(), "1.5.0");
}

TEST(HideWebAddresses, ReplacesEachAddressUpToItsStop) {
  struct Case {
    std::string text;
    std::string hidden;
  };
  const Case cases[] = {
      {"no address here", "no address here"},
      {"", ""},
      {"status 404 for https://a.example/x and http://b.example/y today",
       "status 404 for <web address> and <web address> today"},
      {"ends with https://a.example/setup.exe", "ends with <web address>"},
      {"(see https://a.example/x) again", "(see <web address>) again"},
      {"at https://a.example/x, then more", "at <web address> then more"},
      {"q \"https://a.example\" 'http://b' <https://c>",
       "q \"<web address>\" '<web address>' <<web address>>"},
      {"tab\thttps://a.example\tnext", "tab\t<web address>\tnext"},
      {"nbsp https://a.example\xC2\xA0next", "nbsp <web address>\xC2\xA0next"},
      {"ideographic https://a.example\xE3\x80\x80next", "ideographic <web address>\xE3\x80\x80next"},
      {"line sep https://a.example\xE2\x80\xA8next", "line sep <web address>\xE2\x80\xA8next"},
      {"not a space https://a.example/\xC3\xA9t\xC3\xA9 end", "not a space <web address> end"},
      {"https://a.example", "<web address>"},
      {"https://https://x", "<web address>"},
      {"ftp://a.example stays", "ftp://a.example stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(hide_web_addresses(c.text), c.hidden) << c.text;
}

}  // namespace
}  // namespace qvcam::updater::testing

namespace qvcam::updater::testing {
namespace {

// The test key from the environment is honoured only with QVCAM_HEADLESS set, so setting only the
// key must still give the built-in one.
TEST(UpdateKey, TestKeyHonouredOnlyInAHeadlessRun) {
  const std::string own = update_key_text();
  // 152 is what the form TestSigner::public_key writes gives: a 39-character comment prefix, 16
  // hex digits and a newline, then 56 base64 characters and a newline, make 113 bytes, which
  // encode to 38 × 4 = 152.
  EXPECT_EQ(own.size(), 152u);
  EXPECT_TRUE(webview::minisign::read_public_key(own));
  env::set("QVCAM_TEST_UPDATE_KEY", "dGVzdA==");
  EXPECT_EQ(update_key_text(), own);
  env::set("QVCAM_HEADLESS", "1");
  EXPECT_EQ(update_key_text(), "dGVzdA==");
  EXPECT_EQ(updater_config(nullptr).public_key, "dGVzdA==");
  // A headless run also switches the install mode to passive.
  EXPECT_EQ(updater_config(nullptr).install_mode, "passive");
  (void)env::unset("QVCAM_TEST_UPDATE_KEY");
  (void)env::unset("QVCAM_HEADLESS");
}

}  // namespace
}  // namespace qvcam::updater::testing
