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


def counted(before, after, method, route):
    """Requests the service counted for one route between the two scrapes: the counters whose
    name says requests (histogram buckets and sums left out) and whose labels name the route
    (and the method, when they carry one)."""
    total = 0.0
    names = set()
    for (name, labels), value in after.items():
        if 'request' not in name or not name.endswith('_total'):
            continue
        values = dict(labels)
        if route not in values.values():
            continue
        method_labels = [v for k, v in values.items() if k.lower() in ('method', 'verb')]
        if method_labels and method_labels[0].upper() != method:
            continue
        total += value - before.get((name, labels), 0.0)
        names.add(name)
    return total, sorted(names)


def counted_grpc(before, after, method):
    total = 0.0
    names = set()
    for (name, labels), value in after.items():
        if not name.endswith('_total') or 'grpc' not in name:
            continue
        if not any(v.endswith(method) for _, v in labels):
            continue
        total += value - before.get((name, labels), 0.0)
        names.add(name)
    return total, sorted(names)


def main():
    parser = argparse.ArgumentParser()
    for option in ('--run', '--max', '--rss', '--metrics-before', '--metrics-after'):
        parser.add_argument(option, required=True)
    parser.add_argument('--warmup-seconds', type=int, required=True)
    parser.add_argument('--stop-status', type=int, required=True)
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
    for line in open(args.rss):
        parts = line.split()
        if len(parts) == 2 and parts[1].isdigit():
            samples.append((int(parts[0]), int(parts[1])))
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
        routes = {'GET /account': ('GET', '/account'), 'GET /history': ('GET', '/history'),
                  'PATCH /cart': ('PATCH', '/cart'), 'POST /cart/pay': ('POST', '/cart/pay')}
        comparison = {}
        for kind, sent in by_kind.items():
            if kind in routes:
                seen, names = counted(before, after, *routes[kind])
            else:
                seen, names = counted_grpc(before, after, kind.split(' ', 1)[1])
            comparison[kind] = {'sent': sent, 'counted': seen, 'series': names}
            if seen != sent:
                failures.append(f'{kind}: sent {sent}, /metrics counted {seen:g}')
        metrics['requests'] = comparison

    report = {
        'highest_rate_run': highest,
        'steady_run': {k: run[k] for k in ('seconds', 'rate_asked', 'operations_per_second',
                                           'requests', 'requests_per_second', 'started_late',
                                           'worst_lateness_ms', 'latency_ms')},
        'requests_by_kind': by_kind,
        'not_2xx': not_2xx,
        'memory': memory,
        'metrics': metrics,
        'stop_exit_status': args.stop_status,
        'failures': failures,
    }
    if args.stop_status != 0:
        failures.append(f'the service exited {args.stop_status} after SIGTERM')
    json.dump(report, sys.stdout, indent=2)
    print()
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
