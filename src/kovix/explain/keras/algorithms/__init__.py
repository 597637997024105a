"""Keras explanation algorithms: visual backpropagation, LIME, saliency masks and Grad-CAM."""
