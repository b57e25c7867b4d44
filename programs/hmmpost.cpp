// hmmpost: the modelling workflow over discrete hidden Markov models, one
// command per step: draw a model or sequences, fit a model to many
// sequences and save it, and decode, score or take the posteriors of
// sequences under a saved model.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hmmpost_cli.h"

namespace {

const Command kCommands[] = {
    {"init", "draw a random model", RunInit},
    {"sample", "draw observation sequences (and their state paths) from a model", RunSample},
    {"fit", "fit a model to sequences by Baum-Welch re-estimation and write it", RunFit},
    {"posterior", "print the posterior probability of every state at every position", RunPosterior},
    {"decode", "print the most probable state path of each sequence", RunDecode},
    {"score", "print the log-likelihood of each sequence", RunScore},
    {"select", "fit a model of each number of states and choose one by a criterion", RunSelect},
    {"compare", "compare a state path with the true one, its states relabelled", RunCompare},
};

void print_help() {
    printf("Usage: hmmpost <command> [options] [files]\n"
           "\n"
           "Fit, save, decode, score and sample discrete hidden Markov models.\n"
           "\n"
           "Commands:\n");
    for (const Command &c : kCommands) printf("  %-10s %s\n", c.name, c.summary);
    printf("\n"
           "A sequence file may hold several sequences one after another, each with its\n"
           "own \"T= <length>\" header; '-' reads standard input.\n"
           "\n"
           "'hmmpost <command> --help' describes a command and its options.\n"
           "'hmmpost --version' prints the version.\n");
}

// Help and version are results, so a failed write of them is an error.
int finish_standard_output() {
    FinishStandardOutput();
    return 0;
}

const Command *find_command(const char *name) {
    for (const Command &c : kCommands)
        if (strcmp(c.name, name) == 0) return &c;
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    UseHmmpostVoice();
    if (argc < 2) UsageError("no command given");
    const char *word = argv[1];
    if (strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0) {
        print_help();
        return finish_standard_output();
    }
    if (strcmp(word, "--version") == 0) {
        printf("hmmpost %s\n", HMMVersion());
        return finish_standard_output();
    }
    CheckInstructionSet();
    const Command *command = find_command(word);
    if (command == nullptr) {
        if (word[0] == '-') UsageError("unknown option '%s' (a command comes first)", word);
        UsageError("'%s' is not a command", word);
    }
    SetCommandName(command->name);
    return command->run(argc - 1, argv + 1);
}
