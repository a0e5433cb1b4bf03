/*
 * An Objective-C header sample with a protocol, a class with instance variables and properties,
 * and a class extension that declares a further method.
 */
#import <UIKit/UIKit.h>
#import "Missing/Local.h"
#import "Missing/Gone.h"
@import Foundation.NSString;
NS_ASSUME_NONNULL_BEGIN

@protocol Drawable <NSObject, Drawable>
- (void)draw;
@end

@interface Widget : UIView <Drawable> {
  Engine *engine;
  Engine *twice;
  Motor *twice;
}
@property (nonatomic) NSArray<Part *> *parts;
@property Label *label;
@property (readonly) NSInteger count;
- (void)layout;
- (void)moveTo:(int)x y:(int)y;
@end

@interface Widget ()
- (void)secret;
@end

NS_ASSUME_NONNULL_END
