// The unit that builds the test programs' shared precompiled header (see
// quorval_test_pch in Quorval.cmake); it compiles nothing of its own.
