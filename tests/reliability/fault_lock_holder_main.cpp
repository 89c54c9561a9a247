// A process of its own holding the machine registry's write lock on
// command: "L" on standard input takes it (BEGIN IMMEDIATE, as any writer
// of the registry does), "U" lets it go; each answers one byte, "l" or "u",
// or "e" when SQLite refused. Ends at the end of its input.
#include <sqlite3.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 3;
    sqlite3_busy_timeout(db, 10000);
    char command = 0;
    while (read(STDIN_FILENO, &command, 1) == 1) {
        char answer = 'e';
        if (command == 'L' && sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK)
            answer = 'l';
        if (command == 'U' && sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK) answer = 'u';
        if (write(STDOUT_FILENO, &answer, 1) != 1) break;
    }
    sqlite3_close(db);
    return 0;
}
