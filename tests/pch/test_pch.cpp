// Compiles the precompiled header that every test executable reuses (the
// executable itself is never run).
int main() { return 0; }
