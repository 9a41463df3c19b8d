// The settings as the shipped program is built: a headless run with every test variable set
// still talks to the built-in service with the built-in keys and the system's authorities.
#include <gtest/gtest.h>

#include "content/settings.h"
#include "platform/environment.h"

namespace qvcam::content {
namespace {

TEST(ShippedSettings, TestVariablesAreIgnored) {
  env::set("QVCAM_HEADLESS", "1");
  env::set("QVCAM_TEST_SERVICE", "https://127.0.0.1:4431");
  env::set("QVCAM_TEST_CONTENT_KEY", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  env::set("QVCAM_TEST_CA_FILE", "/tmp/other-authority.pem");
  env::set("QVCAM_TEST_UPDATE_KEY", "dGVzdA==");
  EXPECT_EQ(service_base(), QVCAM_SERVICE_BASE);
  EXPECT_STREQ(content_key_text().c_str(), kContentKey);
  EXPECT_FALSE(test_ca_file());
  // The updater's key goes through the same reading.
  EXPECT_FALSE(test_setting("QVCAM_TEST_UPDATE_KEY"));
  EXPECT_FALSE(test_setting("QVCAM_TEST_SERVICE"));
}

}  // namespace
}  // namespace qvcam::content
