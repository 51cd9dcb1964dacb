#!/usr/bin/env python3
"""The soak's report: one JSON object on standard output, exit status 1 when the run failed
(any 5xx or unanswered request, a stop that did not exit 0, memory growth of 5 % or more
after the warm-up, or request counts of GET /metrics that differ from what was sent)."""
import argparse
import json
import re
import sys

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})?\s+(\S+)')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')
GROWTH_LIMIT_PERCENT = 5.0


def parse_metrics(text):
    """(name, {label: value}) -> value of every sample."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith('#'):
            continue
        match = SAMPLE.match(line)
        if not match:
            continue
        labels = dict(LABEL.findall(match.group(3) or ''))
        try:
            value = float(match.group(4))
        except ValueError:
            continue
        samples[(match.group(1), tuple(sorted(labels.items())))] = value
    return samples


def operation_ids(api_document):
    """"METHOD /path" -> operationId of the API document, the route label of the counters."""
    ids = {}
    for path, operations in json.load(open(api_document))['paths'].items():
        for method, operation in operations.items():
            if isinstance(operation, dict) and 'operationId' in operation:
                ids[f'{method.upper()} {path}'] = operation['operationId']
    return ids


def counted(before, after, name, label, value):
    """What one counter family added between the two scrapes over the series whose `label`
    is `value`, every other label summed."""
    total = 0.0
    for (sample_name, labels), sample in after.items():
        if sample_name != name or dict(labels).get(label) != value:
            continue
        total += sample - before.get((sample_name, labels), 0.0)
    return total


def rate_over_time(run, cpu, with_postgres=False):
    """Operations finished in the first and the last minute of the steady run, and the CPU
    per operation of the service and of the database server in each minute (clock ticks of
    /proc, 10 ms each; PostgreSQL's apart when the server keeps its documents there), so a falling rate can be laid at the door of the one whose cost
    grew."""
    buckets = run.get('finished_by_10s') or []
    whole = len(buckets) // 6
    if whole < 2:
        return {'finished_by_10s': buckets, 'last_to_first': None}
    per_minute = [sum(buckets[6 * m:6 * m + 6]) for m in range(whole)]
    result = {'finished_by_10s': buckets, 'finished_per_minute': per_minute,
              'last_to_first': round(per_minute[-1] / per_minute[0], 3) if per_minute[0]
              else None}
    if len(cpu) >= 2:
        def ticks_in(first_s, last_s, column):
            inside = [c for c in cpu if first_s <= c[0] <= last_s]
            return inside[-1][column] - inside[0][column] if len(inside) >= 2 else None
        rows = []
        for m in range(whole):
            ops = per_minute[m]
            service = ticks_in(60 * m, 60 * m + 60, 1)
            database = ticks_in(60 * m, 60 * m + 60, 2)
            row = {'minute': m + 1, 'operations': ops,
                   'service_cpu_ms_per_op': round(service * 10 / ops, 3)
                   if service is not None and ops else None,
                   'database_cpu_ms_per_op': round(database * 10 / ops, 3)
                   if database is not None and ops else None}
            if with_postgres:
                postgres = ticks_in(60 * m, 60 * m + 60, 3)
                row['postgres_cpu_ms_per_op'] = (round(postgres * 10 / ops, 3)
                                                 if postgres is not None and ops else None)
            rows.append(row)
        result['by_minute'] = rows
    return result


def main():
    parser = argparse.ArgumentParser()
    for option in ('--run', '--max', '--rss', '--metrics-before', '--metrics-after'):
        parser.add_argument(option, required=True)
    parser.add_argument('--warmup-seconds', type=int, required=True)
    parser.add_argument('--stop-status', type=int, required=True)
    parser.add_argument('--api', required=True, help='the API document')
    parser.add_argument('--backend', default='memory', help='the database server it ran on')
    args = parser.parse_args()

    run = json.load(open(args.run))
    highest = json.load(open(args.max))
    failures = []

    by_kind = {}
    not_2xx = {}
    for key, count in run['answers'].items():
        kind, status = key.rsplit(' ', 1)
        by_kind[kind] = by_kind.get(kind, 0) + count
        grpc = kind.startswith('grpc ')
        ok = status == '0' if grpc else status.startswith('2')
        if not ok:
            not_2xx[key] = count
            if status == '-1' or (not grpc and status.startswith('5')) or grpc:
                failures.append(f'{count} × {key}')

    samples = []
    cpu = []  # (second, service ticks, database ticks, PostgreSQL ticks)
    for line in open(args.rss):
        parts = line.split()
        if len(parts) >= 2 and parts[1].isdigit():
            samples.append((int(parts[0]), int(parts[1])))
        if len(parts) >= 4 and all(p.isdigit() for p in parts):
            ticks = [int(p) for p in parts]
            cpu.append((ticks[0], ticks[2], ticks[3], ticks[4] if len(ticks) > 4 else 0))
    memory = {'samples_kb': samples}
    after_warmup = [s for s in samples if s[0] >= args.warmup_seconds]
    if len(after_warmup) >= 2:
        start_kb, end_kb = after_warmup[0][1], after_warmup[-1][1]
        growth = (end_kb - start_kb) * 100.0 / start_kb
        memory.update({'after_warmup_kb': start_kb, 'after_warmup_at_s': after_warmup[0][0],
                       'end_kb': end_kb, 'end_at_s': after_warmup[-1][0],
                       'growth_percent': round(growth, 2)})
        if growth >= GROWTH_LIMIT_PERCENT:
            failures.append(f'resident memory grew {growth:.1f} % after the warm-up')
    else:
        memory['growth_percent'] = None
        failures.append('too few memory samples after the warm-up')

    before_text = open(args.metrics_before).read()
    after_text = open(args.metrics_after).read()
    metrics = {'served': bool(after_text.strip())}
    if metrics['served']:
        before, after = parse_metrics(before_text), parse_metrics(after_text)
        routes = operation_ids(args.api)
        comparison = {}
        for kind, sent in by_kind.items():
            if kind.startswith('grpc '):
                series = ('customer_grpc_calls_total', 'method', kind.split(' ', 1)[1])
            else:
                series = ('customer_http_requests_total', 'route', routes.get(kind, kind))
            seen = counted(before, after, *series)
            comparison[kind] = {'sent': sent, 'counted': seen,
                                'series': '{}{{{}="{}"}}'.format(*series)}
            if seen != sent:
                failures.append(f'{kind}: sent {sent}, /metrics counted {seen:g}')
        metrics['requests'] = comparison

    books = run.get('books')
    if books is None:
        failures.append('the load did not check the books')
    else:
        if books['balanced'] != books['accounts']:
            failures.append(f"books of {books['accounts'] - books['balanced']} of "
                            f"{books['accounts']} accounts do not balance: {books['unbalanced']}")
        if not books['outboxes_settled']:
            failures.append(f"{books['outbox_entries_left']} money acts still unfinished two "
                            f"minutes after the load")

    # Not a failure of the service, but a run that did not get the load it asked for says
    # little about that load.
    warnings = []
    decay = rate_over_time(run, cpu, with_postgres=args.backend == 'ferretdb')
    if decay.get('last_to_first') is not None and decay['last_to_first'] < 0.95:
        warnings.append(f"the last minute finished {decay['last_to_first']:.2f} of the "
                        f"operations of the first")
    reached = run['operations_per_second'] / run['rate_asked'] if run['rate_asked'] else 1.0
    if reached < 0.95:
        warnings.append(f"reached {run['operations_per_second']:.1f} of "
                        f"{run['rate_asked']:g} operations/s asked; {run['started_late']} "
                        f"operations started more than 100 ms late")

    report = {
        'database_server': args.backend,
        'highest_rate_run': highest,
        'steady_run': {k: run[k] for k in ('seconds', 'rate_asked', 'operations_per_second',
                                           'requests', 'requests_per_second', 'started_late',
                                           'worst_lateness_ms', 'latency_ms')},
        'requests_by_kind': by_kind,
        'not_2xx': not_2xx,
        'memory': memory,
        'rate_over_time': decay,
        'books': books,
        'metrics': metrics,
        'stop_exit_status': args.stop_status,
        'warnings': warnings,
        'failures': failures,
    }
    if args.stop_status != 0:
        failures.append(f'the service exited {args.stop_status} after SIGTERM')
    json.dump(report, sys.stdout, indent=2)
    print()
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
