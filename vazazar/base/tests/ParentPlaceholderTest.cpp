/*
 * Checks how a redirected load's parent side is connected when only a placeholder stands in for
 * the real listener. RecvConnectBaseChannel runs against a scripted registrar, which LinkChannels
 * puts in place through the network hooks. On a match the registrar entry receives the placeholder
 * as its parent, and the test inspects it there. A second test drives a placeholder directly and
 * shows that it turns transfers away at the start.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "vazazar/base/BaseChannelParentPlaceholder.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/bqIChannel.h"

namespace requesttest {
namespace {

using halvane::net::BaseChannelParentPlaceholder;

// The redirect channel registrar: entries by identifier, each for one content process.
struct Entry {
  uint64_t childId;
  bqCOMPtr<bqIStreamListener> parent;
};
std::map<uint64_t, Entry> sRegistrar;

// Both the identifier and the content process have to match. Otherwise the entry is left alone and
// its parent stays null, which is what the test looks at.
bqresult LinkChannels(uint64_t aId, uint64_t aChildId, bqIStreamListener* aParent,
                      bqIChannel** aResult) {
  auto found = sRegistrar.find(aId);
  if (found == sRegistrar.end() || found->second.childId != aChildId) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  found->second.parent = aParent;
  *aResult = nullptr;  // the registered channel; none is needed here
  return BQ_OK;
}

class ParentPlaceholderListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { sRegistrar.clear(); }
  void TearDown() override { sRegistrar.clear(); }
  // Starts from the current hooks and replaces one, so the others keep working. It is static
  // because it runs in a member initializer, before SetUp.
  static halvane::net::NetworkHooks Hooks() {
    halvane::net::NetworkHooks hooks = halvane::net::GetNetworkHooks();
    hooks.linkRedirectChannels = LinkChannels;
    return hooks;
  }
  halvane::AutoSeamOverride<halvane::net::NetworkHooks> mHooks{halvane::net::NetworkSeam(),
                                                               Hooks()};
};

TEST_F(ParentPlaceholderListenerTest, OnlyTheRegisteringContentProcessIsLinked) {
  struct Case {
    const char* name;
    uint32_t id;
    uint64_t child;
    bool linked;
  };
  const Case cases[] = {
      {"an unknown identifier", 99, 7, false},
      {"another content process", 5, 8, false},
      {"the registering process", 5, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sRegistrar.clear();
    sRegistrar[5] = {7, nullptr};
    // The call reports success even when linking is refused, so only the entry's parent tells the
    // cases apart.
    EXPECT_TRUE(halvane::net::RecvConnectBaseChannel(c.id, c.child, bqCString("web")));
    EXPECT_EQ(!!sRegistrar[5].parent, c.linked);
    if (c.linked) {
      bqCOMPtr<bqIParentChannel> parent;
      ASSERT_EQ(CallQueryInterface(sRegistrar[5].parent.get(), getter_AddRefs(parent)), BQ_OK);
      ASSERT_EQ(parent->Delete(), BQ_OK);
      bqCString remoteType;
      ASSERT_EQ(parent->GetRemoteType(remoteType), BQ_OK);
      EXPECT_EQ(std::string(remoteType.get(), remoteType.Length()), "web") << "after delete too";
    }
  }
}

TEST_F(ParentPlaceholderListenerTest, EveryTransferIsRefusedBeforeItsData) {
  RefPtr<BaseChannelParentPlaceholder> placeholder =
      new BaseChannelParentPlaceholder(bqCString("web"));
  EXPECT_EQ(placeholder->OnStartRequest(nullptr), BQ_BINDING_ABORTED);
  // A repeated start is refused in the same way, so the refusal does not depend on earlier calls.
  EXPECT_EQ(placeholder->OnStartRequest(nullptr), BQ_BINDING_ABORTED);
  EXPECT_EQ(placeholder->OnStopRequest(nullptr, BQ_OK), BQ_OK);
  EXPECT_EQ(placeholder->OnStopRequest(nullptr, BQ_ERROR_ABORT), BQ_OK);
  bqCOMPtr<bqISupports> channel;
  EXPECT_EQ(placeholder->QueryInterface(bqIChannel::kIID,
                                        reinterpret_cast<void**>(getter_AddRefs(channel))),
            BQ_NOINTERFACE);
  // The death test runs the call in a child process, so the abort does not end the test program.
  EXPECT_DEATH((void)placeholder->OnDataAvailable(nullptr, nullptr, 0, 1),
               "Should never be called unless overridden");
}

}  // namespace
}  // namespace requesttest
