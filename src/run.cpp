// Process entry; the lifecycle comes with the server core.
int main() { return 1; }
