// Carries the precompiled headers of the unit-test executables: GCC reads a precompiled header
// only in a compilation with the same options, and an executable's differ from a library's.
int main()
{
    return 0;
}
