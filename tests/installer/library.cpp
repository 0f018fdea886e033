// The library in the prefix: one function the program calls, so that it
// imports this DLL.
extern "C" __declspec(dllexport) int prefix_library_answer() {
    return 42;
}
