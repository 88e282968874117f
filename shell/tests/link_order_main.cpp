// Loaded with every library of the executable and nothing else to do: the bindings the
// dynamic loader makes for it are those of the libraries alone.
int main() { return 0; }
