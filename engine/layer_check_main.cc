// The program of every engine library's link check: never run. The library is linked into it
// whole, against only the libraries it declares, so that a call into a library above it (or into
// nothing) fails the link.
int main() { return 0; }
