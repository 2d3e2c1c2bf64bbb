#include <gtest/gtest.h>
#include "layergroup.h"
TEST(Smoke, Builds) { EXPECT_EQ(vec_max_index(std::vector<double>{3, 7, 7, 1}.data(), 4), 1); }
