// agent_groups stand-in for test hosts (agent_tools.hpp); never installed
// with the product.
#include "testbed/agent_tools/agent_tools.hpp"

int main(int argc, char** argv) { return testbed::AgentToolMain("agent_groups", argc, argv); }
