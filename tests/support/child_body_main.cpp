// GoogleTest's main, for binaries with child bodies (child_body.hpp): a run that the test
// started as a child runs its one body; any other run is the test suite.
#include "child_body.hpp"

int main(int argc, char** argv) {
  if (const auto status = test_support::run_requested_child_body(argc, argv)) return *status;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
