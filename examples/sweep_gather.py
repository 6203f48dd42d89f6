"""What the Dask sweep examples share: gathering the chunks' answers."""
import sys


def gather(futures, answers, noun, progress):
    """Fills `answers` from `futures` (each mapped to its chunk's first row)
    as they finish, counting rows on standard error when `progress` is set:
    one updated line on a terminal, else a line per tenth. Returns `answers`."""
    from distributed import as_completed

    done, shown = 0, -1
    live = sys.stderr.isatty()
    for future in as_completed(futures):
        s = futures[future]
        result = future.result()
        answers[s:s + len(result)] = result
        done += len(result)
        tenth = 10 * done // max(len(answers), 1)
        if progress and (live or tenth != shown):
            shown = tenth
            print(f"\r{done}/{len(answers)} {noun}" if live else f"{done}/{len(answers)} {noun}",
                  end="" if live else "\n", file=sys.stderr, flush=True)
    if progress and live:
        print(file=sys.stderr)
    return answers
