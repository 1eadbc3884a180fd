// Builds the precompiled headers the test programs share; runs no test.
