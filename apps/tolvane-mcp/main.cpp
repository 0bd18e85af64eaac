// The "tolvane-mcp" command: everything it does is in the mcp_app library.
#include "mcp/app/TolvaneMcpApplication.h"

int main(int argc, char** argv) {
    return mcp::app::TolvaneMcpApplication::main(argc, argv);
}
