// OfferToUser: how many of a user's connections queued an event, which the
// direct-message delivery rule uses to tell who still needs a stored copy.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ws/hub.h"

using zerv::ws::Client;
using zerv::ws::EventBytes;
using zerv::ws::Hub;

namespace {

EventBytes event(const std::string& text) {
  return std::make_shared<const std::string>(text);
}

TEST(HubOfferToUser, CountsTheConnectionsThatQueuedTheEvent) {
  // The loop is not started: the presence events of the registrations stay
  // on the broadcast queue and never reach the clients' queues.
  Hub hub;
  EXPECT_EQ(hub.OfferToUser("nobody", event("e0")), 0u) << "offline";

  auto roomy = std::make_shared<Client>("u", 8);
  auto tight = std::make_shared<Client>("u", 1);
  auto other = std::make_shared<Client>("v", 8);
  hub.RegisterSync(roomy);
  hub.RegisterSync(tight);
  hub.RegisterSync(other);
  while (tight->queued() < 1) tight->offer(event("filler"));

  EXPECT_EQ(hub.OfferToUser("u", event("e1")), 1u) << "the full connection refused it";
  EXPECT_EQ(hub.OfferToUser("v", event("e2")), 1u);
  while (roomy->queued() < 8) roomy->offer(event("filler"));
  EXPECT_EQ(hub.OfferToUser("u", event("e3")), 0u) << "every queue refused it";
  EXPECT_FALSE(tight->closed()) << "a refused offer does not disconnect";
  EXPECT_FALSE(roomy->closed());

  (void)roomy->poll();
  EXPECT_EQ(hub.OfferToUser("u", EventBytes{}), 0u) << "no event, nothing queued";
  EXPECT_EQ(hub.OfferToUser("u", event("e4")), 1u);
}

}  // namespace
