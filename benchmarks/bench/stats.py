"""Summaries of repeated measurements."""
import statistics


def summary(samples):
    return {"median": statistics.median(samples), "min": min(samples), "max": max(samples)}


def median(samples):
    return statistics.median(samples) if samples else None
