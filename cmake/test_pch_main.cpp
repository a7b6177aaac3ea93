// Owner of the tests' precompiled GoogleTest header; never run.
int main() { return 0; }
