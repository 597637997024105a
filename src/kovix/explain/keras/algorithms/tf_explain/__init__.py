"""Eager explainers for Keras image classifiers, each built without arguments and run by `explain`."""
