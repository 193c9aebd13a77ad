#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "quarn/tessil/channel.h"

namespace quarn::tessil {
namespace {

// A provider that, when it goes, looks into the registry (as a provider that unregisters
// helpers or logs the remaining providers does).
class ProbingProvider : public ChannelProvider {
public:
    explicit ProbingProvider(std::atomic<std::size_t>& namesSeen) : namesSeen(namesSeen) {}
    ~ProbingProvider() override {
        namesSeen = getChannelProviderRegistry()->getProviderNames().size();
    }
    std::string getProviderName() override { return "probing"; }
    ChannelPtr createChannel(const std::string&, const ChannelRequesterPtr&, short) override {
        return ChannelPtr();
    }

private:
    std::atomic<std::size_t>& namesSeen;
};

TEST(ChannelProviderRegistry, AddedProviderMayUseTheRegistryWhenRemovalLetsItGo) {
    const ChannelProviderRegistryPtr registry = getChannelProviderRegistry();
    std::atomic<std::size_t> namesSeen{0};
    ASSERT_TRUE(registry->add(std::make_shared<ProbingProvider>(namesSeen)));
    EXPECT_FALSE(registry->add(std::make_shared<ProbingProvider>(namesSeen)));  // name taken
    EXPECT_EQ(namesSeen.load(), 3u);  // the refused one went while "probing" was registered
    ASSERT_TRUE(registry->getProvider("probing"));
    EXPECT_TRUE(registry->remove("probing"));  // the registry held the last reference
    EXPECT_EQ(namesSeen.load(), 2u);
    EXPECT_FALSE(registry->getProvider("probing"));
    EXPECT_FALSE(registry->remove("probing"));
    EXPECT_TRUE(registry->getProvider("local"));
}

}  // namespace
}  // namespace quarn::tessil
