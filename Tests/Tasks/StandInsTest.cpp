// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "TaskTestSupport.h"
#include "UResultCodes.h"
#include "UTaskServerProcessBuffer.h"
#include "UTaskServerProcessCrop.h"
#include "UTaskServerProcessSixShot.h"

#include <gtest/gtest.h>

#include <memory>

// Gives each of three processing servers one job on a real manager and expects it to end as
// kTaskFailed with kErrFailed, and to log the server's name followed by "not built". The
// constructor arguments are checked first, then each server's kind and name. A job is polled,
// waited for and removed before the next server is added.
TEST(TasksStandIns, JobServersRunNoJob)
{
    // Declared before the manager, so it is destroyed after it and is still installed while the
    // manager goes down.
    CInstalledDebugManager<> log;
    CTaskManagerMac manager;
    auto* flow = reinterpret_cast<CCaptureFlow*>(0x1000);      // kept, never called
    uint16_t buffer[4] = {};
    auto* crop = new CTaskServerProcessCrop(flow, buffer);
    auto* sixShot = new CTaskServerProcessSixShot(flow, 3);
    auto* gainMap = new CTaskServerProcessBuffer(flow);
    EXPECT_EQ(crop->GetCaptureFlow(), flow);
    EXPECT_EQ(crop->GetWorkBuffer(), buffer);
    EXPECT_EQ(sixShot->GetIndex(), 3);
    EXPECT_EQ(gainMap->GetCaptureFlow(), flow);
    const struct {
        CTaskServer* fServer;
        int32_t fKind;
        const char* fName;
    } servers[] = {
        {crop, 8, "Process Crop"},
        {gainMap, 11, "Process Buffer"},
        {sixShot, 12, "Process SixShot"},
    };
    for (const auto& s : servers) {
        SCOPED_TRACE(s.fName);
        EXPECT_EQ(s.fServer->GetServerKind(), s.fKind);
        EXPECT_EQ(s.fServer->GetName(), s.fName);
        ASSERT_NE(manager.AddTask(s.fServer), 0);
        // Drops what adding the server may have logged, so that the entry found below comes from
        // this job.
        TakeLogEntries();
        const int32_t id = manager.AddJob(new CTestContext(s.fKind), "job", false);
        ASSERT_NE(id, 0);
        manager.Poll();
        ASSERT_TRUE(manager.WaitForJob(id, true));
        EXPECT_EQ(manager.FindTask(id)->GetState(), kTaskFailed);
        EXPECT_EQ(manager.FindTask(id)->GetResult(), kErrFailed);
        EXPECT_TRUE(LogHas(TakeLogEntries(), std::string(s.fName) + " not built"));
        EXPECT_EQ(manager.RemoveJob(id), 0);
    }
}
