// The data-pipe side of the IPC unit-test child: with "-dataPipeTest" it serves the pipe
// requests of the two-process data-pipe tests on its initial port, on the engine's main thread.
#ifndef IPC_GLUE_TESTS_GTEST_DATAPIPETESTCHILD_H_
#define IPC_GLUE_TESTS_GTEST_DATAPIPETESTCHILD_H_

#include "ipc/glue/NodeController.h"

namespace halvane::ipc::test {

bool InitDataPipeTestChild(OwnedPort aParentPort);
void CleanUpDataPipeTestChild();

}  // namespace halvane::ipc::test

#endif  // IPC_GLUE_TESTS_GTEST_DATAPIPETESTCHILD_H_
