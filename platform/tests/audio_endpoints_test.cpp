/*
 * Runs the capture-endpoint calls against a test sound server that the fixture starts with two
 * microphones, "desk" and "headset", plugged in that order. The tests check the listed order,
 * names and mute state, which ids a mute request reports as accepted, how an unplugged device
 * reappears, the injected fault hooks, and the error reported when no server answers.
 */
#include "platform/audio_endpoints.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/tests/sound_server.h"

namespace qvcam::audio {
namespace {

// Reduces a listing to its ids so that order and membership can be checked in one assertion.
std::vector<std::string> ids(const std::vector<Endpoint>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}

class AudioEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.plug("desk", "Desk microphone");
    server_.plug("headset", "Headset");
  }
  testing::SoundServer server_;
};

TEST_F(AudioEndpoints, ListsMicrophonesWithTheirMuteAndNeverAnOutputsMonitor) {
  // A null sink adds an output whose monitor source must not appear, so only the two microphones
  // are listed.
  testing::SoundServer::run("pactl load-module module-null-sink sink_name=speakers >/dev/null");
  server_.set_muted("headset", true);
  auto list = list_capture_endpoints();
  ASSERT_TRUE(list.ok()) << list.error().text;
  ASSERT_EQ(ids(*list), (std::vector<std::string>{"desk", "headset"}));
  EXPECT_EQ((*list)[0].name, "Desk microphone");
  EXPECT_FALSE((*list)[0].muted);
  EXPECT_TRUE((*list)[1].muted);
}

TEST_F(AudioEndpoints, SetMutesForEveryClientAndAnswersWhatTheServerAccepted) {
  // "gone" is unknown to the server, so it is left out of the answer while the other ids keep
  // their request order.
  auto accepted = set_endpoint_mute({"headset", "gone", "desk"}, true);
  EXPECT_EQ(accepted, (std::vector<std::string>{"headset", "desk"}));
  EXPECT_TRUE(server_.muted("desk"));
  EXPECT_TRUE(server_.muted("headset"));
  EXPECT_EQ(set_endpoint_mute({"desk"}, false), std::vector<std::string>{"desk"});
  EXPECT_FALSE(server_.muted("desk"));
}

TEST_F(AudioEndpoints, UnpluggedMicrophoneIsNotListedAndComesBackWithItsMute) {
  (void)set_endpoint_mute({"desk"}, true);
  server_.unplug("desk");
  EXPECT_EQ(ids(*list_capture_endpoints()), std::vector<std::string>{"headset"});
  server_.plug("desk", "Desk microphone");
  auto list = list_capture_endpoints();
  ASSERT_EQ(ids(*list), (std::vector<std::string>{"headset", "desk"}));
  EXPECT_TRUE((*list)[1].muted);
}

TEST_F(AudioEndpoints, FaultHooks) {
  bool gone = false;
  // The first hook hides desk once `gone` is set, and the fourth sets `gone` after a mute call.
  // The middle two single out headset: its name falls back to "Microphone" and its mute is
  // refused.
  ScopedEndpointFaults faults({[&](const std::string& id) { return id == "desk" && gone; },
                               [](const std::string& id) { return id == "headset"; },
                               [](const std::string& id) { return id == "headset"; },
                               [&](const std::vector<std::string>&, bool) { gone = true; }});
  auto list = list_capture_endpoints();
  ASSERT_EQ(ids(*list), (std::vector<std::string>{"desk", "headset"}));
  EXPECT_EQ((*list)[1].name, "Microphone");
  EXPECT_EQ(set_endpoint_mute({"desk", "headset"}, true), std::vector<std::string>{"desk"});
  EXPECT_FALSE(server_.muted("headset"));
  EXPECT_EQ(ids(*list_capture_endpoints()), std::vector<std::string>{"headset"});
}

TEST(AudioEndpointsWithoutServer, ListingFailsWithTheServersTextAndCodeAndNothingIsSet) {
  testing::TempFolder dir;
  // The socket path lies in an empty temporary folder, so the connection is refused.
  env::set("PULSE_SERVER", "unix:" + (dir / "none").string());
  auto list = list_capture_endpoints();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().text, "Connection refused (0x00000006)");
  EXPECT_TRUE(set_endpoint_mute({"desk"}, true).empty());
  // Removing the variable lets later tests in the same process reach the test server again.
  env::unset("PULSE_SERVER");
}

}  // namespace
}  // namespace qvcam::audio
