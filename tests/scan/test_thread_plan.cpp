// The thread plans as data: every plan of the table creates each pipe it
// owns once, wires its further slots only to pipes it has, and lists each
// owned pipe once in the job's pipe list; numbers without a layout have no
// row.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ThreadPlan.h"

namespace {

constexpr u32 kPlanNumbers[] = {0,  1,  4,  5,  6,  7,   12,  13,  14,  15,  16,
                                17, 33, 37, 64, 68, 128, 132, 161, 165, 192, 196};

TEST(ThreadPlanTable, EveryPlanOwnsWhatItCreatesAndWiresOnlyWhatExists) {
    for (u32 number : kPlanNumbers) {
        SCOPED_TRACE(number);
        const ThreadPlan* plan = FindThreadPlan(number);
        ASSERT_NE(plan, nullptr);
        EXPECT_EQ(plan->dwNumber, number);
        ASSERT_GE(plan->dwPipeCount, 1u);
        ASSERT_LE(plan->dwPipeCount, kPlanMaxPipes);
        std::set<u32> created;
        for (u32 i = 0; i < plan->dwPipeCount; ++i) {
            EXPECT_TRUE(created.insert(plan->Pipes[i].eSlot).second) << "slot created twice";
        }
        EXPECT_EQ(plan->Pipes[0].eSlot, kSlotFrontIO); // the device-read thread's output comes first
        const std::set<u32> owned(plan->JobPipes, plan->JobPipes + plan->dwPipeCount);
        EXPECT_EQ(owned, created) << "the job's pipe list differs from the pipes created";
        std::set<u32> named = created;
        for (u32 w = 0; w < plan->dwWireCount; ++w) {
            EXPECT_TRUE(named.count(plan->Wires[w].eFrom) != 0) << "a slot wired to no pipe";
            EXPECT_TRUE(created.count(plan->Wires[w].eTo) == 0) << "a created slot wired again";
            named.insert(plan->Wires[w].eTo);
        }
        // The delivery thread always finds its front read pipe.
        EXPECT_TRUE(named.count(kSlotFrontRead) != 0);
        const bool rear = (number & kPlanDuplexRear) != 0;
        EXPECT_EQ(named.count(kSlotRearRead) != 0, rear);
        const bool decoder = (number & (kPlanJpegDecode | kPlanJpegEncode | kPlanJpegDecodeForHost)) != 0;
        EXPECT_EQ(named.count(kSlotFrontJpegDecodeIn) != 0, decoder);
        EXPECT_EQ(plan->blJpegDecodeBuffer, decoder);
        EXPECT_EQ(plan->blIRUVBuffers, (number & kPlanIRUV) != 0);
    }
}

TEST(ThreadPlanTable, PlanSizesOfTheLargestAndTheIRUVPlans) {
    EXPECT_EQ(FindThreadPlan(37)->dwPipeCount, 8u);
    EXPECT_EQ(FindThreadPlan(17)->dwPipeCount, 5u);
    EXPECT_EQ(FindThreadPlan(0)->dwPipeCount, 1u);
    // A duplex raw batch scan holds its rear page in a pipe of fixed size.
    const ThreadPlan* four = FindThreadPlan(4);
    ASSERT_EQ(four->dwPipeCount, 2u);
    EXPECT_EQ(four->Pipes[1].eSlot, kSlotRearIO);
    EXPECT_EQ(four->Pipes[1].eSize, kPipeSizeHolding);
}

TEST(ThreadPlanTable, NumbersWithoutALayoutHaveNoRow) {
    for (u32 number : {2u, 3u, 8u, 20u, 65u, 70u, 255u}) {
        EXPECT_EQ(FindThreadPlan(number), nullptr) << number;
    }
}

} // namespace
