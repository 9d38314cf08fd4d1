// Entry point of the native-messaging host. The start-up sequence arrives
// with the relay; until then the program only exits.
int main() { return 0; }
