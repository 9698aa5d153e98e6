/*
 * Checks that the store forwards an upload unchanged and hands back the backend's answer, or its
 * failure as a store error. Each test scripts the fake backend for one operation name first, then
 * builds the store over it and runs the returned awaitable to completion before reading the
 * result.
 */
#include "channels/backend_store/keshd_channel_store.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_backend.hpp"
#include "fakes/run_awaitable.hpp"

namespace keshd::channels::backend_store {
namespace {

using keshd::backend::BackendError;

TEST(KeshdChannelStore, UploadPassesItsArgumentsAndTheBackendsAnswer) {
  auto backend = std::make_shared<keshd::testing::FakeBackend>();
  backend->answer<std::string>("upload_attachment_bytes", "https://files.example/dl/1");
  KeshdChannelStore store(backend);
  auto uploaded = keshd::testing::run_awaitable(store.upload_attachment("t1/s1/u-a.pdf", "%PDF", "application/pdf"));
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(*uploaded, "https://files.example/dl/1");
  // The fake records a call as the operation name, a colon and the arguments joined by semicolons,
  // so this pins their order and that there was a single call.
  EXPECT_EQ(backend->calls(),
            std::vector<std::string>{"upload_attachment_bytes:t1/s1/u-a.pdf;%PDF;application/pdf"});
}

TEST(KeshdChannelStore, ABackendFailureIsAStoreError) {
  auto backend = std::make_shared<keshd::testing::FakeBackend>();
  backend->fail("upload_attachment_bytes", BackendError::auth("token expired"));
  KeshdChannelStore store(backend);
  auto uploaded = keshd::testing::run_awaitable(store.upload_attachment("k", "b", "text/plain"));
  ASSERT_FALSE(uploaded);
  EXPECT_EQ(uploaded.error().display(), "backend store error: " + BackendError::auth("token expired").message());
}

}  // namespace
}  // namespace keshd::channels::backend_store
