// A shared object that is no plug-in bundle: it has no REALPluginMain.
extern "C" __attribute__((visibility("default"))) int HostTestNotAnEntry() { return 1; }
