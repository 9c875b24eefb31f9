// cache-swapper FOLDER A B STOP: exchanges the entries A and B of FOLDER with
// each other, over and over, until the file STOP exists. Run as another user in a
// folder that user may write, it plays the swap between the launcher's check of
// its cache and its use.
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: cache-swapper FOLDER A B STOP\n");
        return 2;
    }
    const int dir = ::open(argv[1], O_RDONLY | O_DIRECTORY);
    if (dir < 0) {
        std::perror(argv[1]);
        return 1;
    }
    long swaps = 0;
    for (;;) {
        for (int i = 0; i < 1000; ++i)
            if (::renameat2(dir, argv[2], dir, argv[3], RENAME_EXCHANGE) == 0)
                ++swaps;
        if (::access(argv[4], F_OK) == 0)
            break;
    }
    std::printf("%ld swaps\n", swaps);
    return swaps > 0 ? 0 : 1;
}
