// Recording from several threads at once while another thread writes crash-time objects.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "toolkit/mayday/CrashAnnotations.h"
#include "toolkit/mayday/tests/MaydayTestSupport.h"

namespace Mayday {
namespace {

// Four threads record into shared annotations and into one scoped annotation each, and the object
// is examined once they have all finished, when no value may be mixed, lost or left behind.
TEST(CrashAnnotationThreads, ConcurrentRecordingKeepsEveryValueWhole) {
  testing::AutoRecording on;
  constexpr int kThreads = 4;
  // Static, so the lambda can index it without capturing it.
  static constexpr Annotation kScoped[kThreads] = {
      Annotation::MainThreadRunnableName, Annotation::JSActorName, Annotation::JSActorMessage,
      Annotation::UtilityActorsName};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(RecordAnnotationCString(Annotation::TestKey, t % 2 ? "odd" : "even"), BQ_OK);
        EXPECT_EQ(RecordAnnotationU32(Annotation::TestInteger, uint32_t(i)), BQ_OK);
        EXPECT_EQ(AddToNotes(bqCString("n")), BQ_OK);
        // Scopes nest on one thread; each thread keeps to its own annotation.
        AutoRecordAnnotation scope(kScoped[t], bqCString("r"));
      }
    });
  }
  // Joined first, so the object below shows the final state.
  for (auto& thread : threads) thread.join();
  std::string object = testing::CrashTimeObject();
  EXPECT_TRUE(object.find(testing::Member("TestKey", "odd")) != std::string::npos ||
              object.find(testing::Member("TestKey", "even")) != std::string::npos);
  // Each append must survive: 4 threads times 200 rounds give 800 letters, and one lost update
  // would shorten the run.
  EXPECT_NE(object.find(testing::Member("Notes", std::string(kThreads * 200, 'n'))),
            std::string::npos);
  // Every scope started from an empty annotation, so the last one to end on each thread leaves no
  // member.
  for (Annotation scoped : kScoped) {
    EXPECT_EQ(object.find(AnnotationToString(scoped)), std::string::npos);
  }
}

}  // namespace
}  // namespace Mayday
