// Keeps the application library non-empty whatever else is built into it.
namespace velmora {
extern const char kProgramName[] = "velmora-demo";
}
