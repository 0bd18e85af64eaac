// The "tolvane-ssh-mcp-cov" command: everything it does is in the mcpcov_app library.
#include "mcpcov/app/TolvaneMcpCovApplication.h"

int main(int argc, char** argv) {
    return mcpcov::app::TolvaneMcpCovApplication::main(argc, argv);
}
