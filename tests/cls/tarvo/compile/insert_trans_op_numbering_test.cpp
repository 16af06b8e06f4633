// Needs a process of its own: the names start from the load-time counters.
#include <gtest/gtest.h>

#include "cls/tarvo/compile/optimizer/insert_trans_op_optimizer.h"
#include "tests/cls/tarvo/compile/graph_builder.h"

namespace {

using tarvo_test::Names;

std::shared_ptr<zu::ComputeGraph> Build(zu::DataType border)
{
    return tarvo_test::ChainGraph({1, 3, 4, 4}, {1, 3, 8, 8}, border).Build();
}

TEST(InsertTransOpNumbering, StartsAtZeroAndCountsAcrossGraphs)
{
    tarvo::InsertTransOpOptimizer pass;
    auto plain = Build(zu::DT_FLOAT16);
    auto casts = Build(zu::DT_FLOAT);
    auto more = Build(zu::DT_FLOAT);
    ASSERT_EQ(pass.Optimize(plain), vexa::SUCCESS);
    ASSERT_EQ(pass.Optimize(casts), vexa::SUCCESS);
    tarvo::InsertTransOpOptimizer anotherPass; // the counters belong to the process, not the pass
    ASSERT_EQ(anotherPass.Optimize(more), vexa::SUCCESS);
    EXPECT_EQ(tarvo_test::NodeNames(*plain), (Names{"in", "transdata_0", "rs", "transdata_1", "out"}));
    EXPECT_EQ(tarvo_test::NodeNames(*casts),
        (Names{"in", "data_cast_0", "transdata_2", "rs", "transdata_3", "data_cast_1", "out"}));
    EXPECT_EQ(tarvo_test::NodeNames(*more),
        (Names{"in", "data_cast_2", "transdata_4", "rs", "transdata_5", "data_cast_3", "out"}));
}

} // namespace
