@interface Thing (More)
@end
