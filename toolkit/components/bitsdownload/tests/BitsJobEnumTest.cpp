// The transfer service's job enumeration: what EnumJobs lists and how its enumerator moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/win/bits.h"
#include "platform/win/ole32.h"

namespace halvane::bits::testing {
namespace {

std::string IdText(const GUID& aId) {
  char16_t text[40];
  StringFromGUID2(aId, text, 40);
  return std::string(text, text + 38);
}

std::string IdOf(IBackgroundCopyJob* aJob) {
  GUID id{};
  EXPECT_EQ(aJob->GetId(&id), S_OK);
  return IdText(id);
}

// Takes every job that is left, one Next of aBatch at a time.
std::vector<std::string> Drain(IEnumBackgroundCopyJobs* aEnum, ULONG aBatch = 1) {
  std::vector<std::string> ids;
  std::vector<IBackgroundCopyJob*> jobs(aBatch);
  while (true) {
    ULONG fetched = 0;
    HRESULT hr = aEnum->Next(aBatch, jobs.data(), &fetched);
    EXPECT_TRUE(hr == S_OK || hr == S_FALSE);
    EXPECT_EQ(hr == S_OK, fetched == aBatch);
    for (ULONG i = 0; i < fetched; ++i) {
      ids.push_back(IdOf(jobs[i]));
      jobs[i]->Release();
    }
    if (hr != S_OK) return ids;
  }
}

class BitsJobEnumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoCreateInstance(CLSID_BackgroundCopyManager, nullptr, CLSCTX_LOCAL_SERVER,
                               IID_IBackgroundCopyManager, reinterpret_cast<void**>(&mManager)),
              S_OK);
  }
  void TearDown() override {
    for (IBackgroundCopyJob* job : mJobs) {
      job->Cancel();
      job->Release();
    }
    if (mManager) mManager->Release();
  }
  // A job without files: it stays suspended and never transfers.
  IBackgroundCopyJob* Create(const char16_t* aName) {
    GUID id{};
    IBackgroundCopyJob* job = nullptr;
    EXPECT_EQ(mManager->CreateJob(aName, BG_JOB_TYPE_DOWNLOAD, &id, &job), S_OK);
    mJobs.push_back(job);
    return job;
  }
  IEnumBackgroundCopyJobs* Enum() {
    IEnumBackgroundCopyJobs* jobs = nullptr;
    EXPECT_EQ(mManager->EnumJobs(0, &jobs), S_OK);
    return jobs;
  }
  IBackgroundCopyManager* mManager = nullptr;
  std::vector<IBackgroundCopyJob*> mJobs;
};

TEST_F(BitsJobEnumTest, ListsTheUsersJobsOldestFirstAsTheyWereWhenAsked) {
  std::string first = IdOf(Create(u"enum-first"));
  std::string second = IdOf(Create(u"enum-second"));
  IBackgroundCopyJob* cancelled = Create(u"enum-cancelled");
  std::string cancelledId = IdOf(cancelled);
  ASSERT_EQ(cancelled->Cancel(), S_OK);

  IEnumBackgroundCopyJobs* jobs = Enum();
  ASSERT_TRUE(jobs);
  std::string later = IdOf(Create(u"enum-later"));
  ULONG count = 0;
  ASSERT_EQ(jobs->GetCount(&count), S_OK);
  std::vector<std::string> listed = Drain(jobs, 3);
  EXPECT_EQ(listed.size(), size_t(count));
  auto at = [&](const std::string& aId) {
    return std::find(listed.begin(), listed.end(), aId) - listed.begin();
  };
  EXPECT_LT(at(first), at(second));
  EXPECT_LT(at(second), ptrdiff_t(listed.size()));
  EXPECT_EQ(at(cancelledId), ptrdiff_t(listed.size()));
  EXPECT_EQ(at(later), ptrdiff_t(listed.size()));
  jobs->Release();

  // A fresh enumeration sees the later job; a job cancelled since the snapshot is gone from
  // the job object handed out.
  jobs = Enum();
  listed = Drain(jobs);
  EXPECT_LT(at(later), ptrdiff_t(listed.size()));
  ASSERT_EQ(jobs->Reset(), S_OK);
  ASSERT_EQ(mJobs[0]->Cancel(), S_OK);
  std::vector<IBackgroundCopyJob*> all(listed.size());
  ULONG fetched = 0;
  ASSERT_EQ(jobs->Next(ULONG(all.size()), all.data(), &fetched), S_OK);
  ASSERT_EQ(fetched, ULONG(all.size()));
  BG_JOB_STATE state;
  EXPECT_EQ(all[size_t(at(first))]->GetState(&state), BG_E_NOT_FOUND);
  EXPECT_EQ(all[size_t(at(second))]->GetState(&state), S_OK);
  EXPECT_EQ(state, BG_JOB_STATE_SUSPENDED);
  for (IBackgroundCopyJob* job : all) job->Release();
  jobs->Release();
}

TEST_F(BitsJobEnumTest, NextSkipResetAndClone) {
  Create(u"enum-a");
  Create(u"enum-b");
  Create(u"enum-c");
  IEnumBackgroundCopyJobs* jobs = Enum();
  ASSERT_TRUE(jobs);
  std::vector<std::string> listed = Drain(jobs);
  ASSERT_GE(listed.size(), 3u);
  const ULONG total = ULONG(listed.size());

  // Past the end: nothing more, S_FALSE, and a count of 0.
  IBackgroundCopyJob* job = nullptr;
  ULONG fetched = 7;
  EXPECT_EQ(jobs->Next(1, &job, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(jobs->Skip(1), S_FALSE);

  // Reset goes back to the first; only a single Next may leave out the count.
  ASSERT_EQ(jobs->Reset(), S_OK);
  IBackgroundCopyJob* two[2] = {};
  EXPECT_EQ(jobs->Next(2, two, nullptr), E_INVALIDARG);
  ASSERT_EQ(jobs->Next(1, &job, nullptr), S_OK);
  EXPECT_EQ(IdOf(job), listed[0]);
  job->Release();

  // Skip moves by the count, and S_FALSE when it runs out before the count.
  EXPECT_EQ(jobs->Skip(1), S_OK);
  ASSERT_EQ(jobs->Next(1, &job, nullptr), S_OK);
  EXPECT_EQ(IdOf(job), listed[2]);
  job->Release();
  ASSERT_EQ(jobs->Reset(), S_OK);
  EXPECT_EQ(jobs->Skip(total), S_OK);
  ASSERT_EQ(jobs->Reset(), S_OK);
  EXPECT_EQ(jobs->Skip(total + 5), S_FALSE);
  EXPECT_EQ(jobs->Next(1, &job, &fetched), S_FALSE);

  // A clone starts where its original stands and moves on its own; both keep the count.
  ASSERT_EQ(jobs->Reset(), S_OK);
  ASSERT_EQ(jobs->Skip(1), S_OK);
  IEnumBackgroundCopyJobs* copy = nullptr;
  ASSERT_EQ(jobs->Clone(&copy), S_OK);
  std::vector<std::string> rest(listed.begin() + 1, listed.end());
  EXPECT_EQ(Drain(copy, 2), rest);
  ULONG count = 0;
  ASSERT_EQ(copy->GetCount(&count), S_OK);
  EXPECT_EQ(count, total);
  ASSERT_EQ(jobs->Next(1, &job, nullptr), S_OK);
  EXPECT_EQ(IdOf(job), listed[1]);
  job->Release();
  ASSERT_EQ(copy->Reset(), S_OK);
  EXPECT_EQ(Drain(copy), listed);
  copy->Release();
  jobs->Release();
}

TEST_F(BitsJobEnumTest, RefusedArguments) {
  IEnumBackgroundCopyJobs* jobs = reinterpret_cast<IEnumBackgroundCopyJobs*>(1);
  EXPECT_EQ(mManager->EnumJobs(BG_JOB_ENUM_ALL_USERS, &jobs), E_ACCESSDENIED);
  EXPECT_EQ(jobs, nullptr);
  EXPECT_EQ(mManager->EnumJobs(0x2, &jobs), E_INVALIDARG);
  EXPECT_EQ(mManager->EnumJobs(0, nullptr), E_POINTER);
  jobs = Enum();
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->GetCount(nullptr), E_POINTER);
  EXPECT_EQ(jobs->Clone(nullptr), E_POINTER);
  EXPECT_EQ(jobs->Next(1, nullptr, nullptr), E_POINTER);
  jobs->Release();
}

}  // namespace
}  // namespace halvane::bits::testing
